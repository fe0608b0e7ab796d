/*
 * Checks how metric descriptors and constant samples are built: which names and labels are
 * refused, how labels are merged and ordered, and how one label set serves several samples. A
 * descriptor made from bad input is still returned and carries its error as text, which
 * newConstMetric then passes on through its bool result and error string. The must forms end the
 * process on bad input instead, so their failures run in death tests. Outside those, error texts
 * are compared exactly, so a change of wording in the library has to be made here too.
 */
#include "metrics/collector.h"

#include <gtest/gtest.h>

#include "test_collectors.h"

namespace atera::metrics {
namespace {

TEST(DescTest, CreationChecks) {
  struct Case {
    std::string name;
    std::vector<std::string> variable;
    std::vector<LabelPair> constant;
    std::string error;
  };
  // The byte 0xFF cannot occur in UTF-8. The expectation is a raw string, so it stands for the
  // four printable characters \xff, the escaped form of that byte.
  const Case cases[] = {
      {"ok_name", {"a", "b"}, {{"c", "x"}}, ""},
      {"", {}, {}, R"("" is not a valid metric name)"},
      {"1abc", {}, {}, R"("1abc" is not a valid metric name)"},
      {"a-b", {}, {}, R"("a-b" is not a valid metric name)"},
      {"m", {"ok", "__bad"}, {}, R"("__bad" is not a valid label name for metric "m")"},
      {"m", {""}, {}, R"("" is not a valid label name for metric "m")"},
      {"m", {}, {{"9c", "v"}}, R"("9c" is not a valid label name for metric "m")"},
      {"m", {}, {{"c", "\xFF"}}, R"(label value "\xff" is not valid UTF-8)"},
      {"m",
       {"a", "a"},
       {},
       R"(duplicate label names in constant and variable labels for metric "m")"},
      {"m",
       {"a"},
       {{"a", "v"}},
       R"(duplicate label names in constant and variable labels for metric "m")"},
      {"m",
       {},
       {{"a", "v"}, {"a", "w"}},
       R"(duplicate label names in constant and variable labels for metric "m")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.error);
    // Bad input gives no null: the error is read from the returned descriptor, and an empty text
    // means valid.
    auto d = newDesc(c.name, "help", c.variable, c.constant);
    EXPECT_EQ(d->error(), c.error);
  }
}

TEST(DescTest, ConstLabelsSortedAndTextForm) {
  // Both lists are given out of alphabetical order. The constant labels come back sorted, while
  // the variable ones keep the order given, job before instance, because sample values are matched
  // to them by position.
  auto d = newDesc("up", "Is \"it\" up.", {"job", "instance"}, {{"zone", "b"}, {"app", "a"}});
  ASSERT_EQ(d->constLabels().size(), 2u);
  EXPECT_EQ(d->constLabels()[0].name, "app");
  EXPECT_EQ(d->constLabels()[1].name, "zone");
  EXPECT_EQ(d->toString(),
            R"(Desc{fqName: "up", help: "Is \"it\" up.", constLabels: {app="a",zone="b"}, )"
            R"(variableLabels: [job instance]})");
}

TEST(ConstMetricTest, LabelsSortedByNameWhateverTheDescriptorOrder) {
  auto d = testing::ateraAlertDesc();
  Metric m;
  std::string error;
  // Values follow the descriptor's own label order, so "host1" belongs to host and "when" to
  // created, though the finished labels run from category to title.
  ASSERT_TRUE(newConstMetric(d, ValueType::kCounter, 1,
                             {"host1", "cust", "Critical", "Disk", "Windows", "Title", "when"}, &m,
                             &error))
      << error;
  std::vector<std::string> names, values;
  for (const auto& l : m.labels) {
    names.emplace_back(l.name);
    values.emplace_back(l.value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"category", "created", "customer", "host", "ostype",
                                             "severity", "title"}));
  EXPECT_EQ(values, (std::vector<std::string>{"Disk", "when", "cust", "host1", "Windows",
                                              "Critical", "Title"}));
  EXPECT_EQ(m.type, ValueType::kCounter);
  EXPECT_EQ(m.value, 1);
  EXPECT_EQ(m.desc, d);
}

TEST(ConstMetricTest, ConstantLabelsMergedInNameOrder) {
  // Constant and variable names interleave, so putting one group after the other, even with each
  // sorted, would not give the expected a, b, c, d.
  auto d = newDesc("m", "h", {"b", "d"}, {{"c", "C"}, {"a", "A"}});
  Metric m;
  std::string error;
  ASSERT_TRUE(newConstMetric(d, ValueType::kGauge, 2, {"B", "D"}, &m, &error)) << error;
  std::string joined;
  for (const auto& l : m.labels) joined.append(l.name).append("=").append(l.value).append(" ");
  EXPECT_EQ(joined, "a=A b=B c=C d=D ");
}

TEST(ConstMetricTest, CreationErrors) {
  struct Case {
    DescPtr desc;
    std::vector<std::string> values;
    std::string error;
  };
  auto two = newDesc("m", "h", {"a", "b"});
  // The "\xFF" case is wrong twice, in count and in encoding, and expects the count error: the
  // number of values is checked before their bytes. "bad\xC3" ends in a lead byte without its
  // continuation byte.
  const Case cases[] = {
      {two, {"x"}, R"(inconsistent label cardinality: expected 2 label values but got 1 in ["x"])"},
      {two,
       {"x", "y", "z"},
       R"(inconsistent label cardinality: expected 2 label values but got 3 in ["x" "y" "z"])"},
      {newDesc("m", "h", {}),
       {"\xFF"},
       R"(inconsistent label cardinality: expected 0 label values but got 1 in ["\xff"])"},
      {two, {"ok", "bad\xC3"}, R"(label value "bad\xc3" is not valid UTF-8)"},
      // The descriptor's own error comes back unchanged, before any other check.
      {newDesc("bad name", "h", {"a"}), {}, R"("bad name" is not a valid metric name)"},
      {nullptr, {}, "no descriptor given for the constant sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Metric m;
    std::string error;
    EXPECT_FALSE(newConstMetric(c.desc, ValueType::kCounter, 1, c.values, &m, &error));
    EXPECT_EQ(error, c.error);
  }
}

// Samples built on one label set share it (no copy of the values), on any descriptor with the
// same label names.
TEST(ConstMetricTest, SamplesShareOneLabelSet) {
  auto alert = testing::ateraAlertDesc();
  // Taking the names from the alert descriptor is what lets the set built for it be used with this
  // one.
  auto created = newDesc("created", "h", alert->variableLabels());
  const std::vector<std::string_view> values = {"host1",   "cust",  "Critical", "Disk",
                                                "Windows", "Title", "when"};
  const LabelSet labels = mustNewLabelSet(alert, values);
  const Metric a = mustNewConstMetricWithLabels(alert, ValueType::kCounter, 1, labels);
  const Metric c = mustNewConstMetricWithLabels(created, ValueType::kGauge, 5, labels);
  ASSERT_EQ(a.labels.size(), 7u);
  for (size_t i = 0; i < a.labels.size(); ++i) {
    // Compares addresses, not text: two equal copies of a value would fail here.
    EXPECT_EQ(a.labels[i].value.data(), c.labels[i].value.data()) << "one copy of the values";
  }
  // This sample is built from its own list of strings, yet its labels must still count as the same
  // set.
  EXPECT_TRUE(a.labels.sameAs(
      mustNewConstMetric(alert, ValueType::kCounter, 1,
                         {"host1", "cust", "Critical", "Disk", "Windows", "Title", "when"})
          .labels));
  // Index 3 is the place in name order, after category, created and customer; in the descriptor
  // host comes first.
  EXPECT_EQ(c.labels[3].name, "host");
  EXPECT_EQ(c.labels[3].value, "host1");
}

TEST(ConstMetricDeathTest, ALabelSetOfOtherNamesEndsTheProcess) {
  auto alert = testing::ateraAlertDesc();
  // Built outside the death statement, so only the call with the other descriptor can satisfy the
  // expectation.
  const LabelSet labels =
      mustNewLabelSet(alert, std::vector<std::string_view>{"h", "c", "s", "k", "o", "t", "w"});
  auto other = newDesc("other", "h", {"a"});
  EXPECT_DEATH(mustNewConstMetricWithLabels(other, ValueType::kGauge, 1, labels),
               "label set of other label names for metric \"other\"");
}

TEST(ConstMetricDeathTest, MustFormEndsTheProcessWithTheErrorText) {
  // In this style the child process runs the test binary afresh instead of going on from a bare
  // fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto d = newDesc("m", "h", {"a", "b"});
  // The text is matched as a regular expression, so the brackets are escaped; bare ones would be a
  // character class. The exit code must be 1, so an abort by signal would not pass.
  EXPECT_EXIT(mustNewConstMetric(d, ValueType::kCounter, 1, {"x"}), ::testing::ExitedWithCode(1),
              R"(inconsistent label cardinality: expected 2 label values but got 1 in \["x"\])");
}

TEST(ConstMetricTest, MustFormReturnsTheSampleWhenValid) {
  auto m = mustNewConstMetric(newDesc("m", "h", {"a"}), ValueType::kUntyped, -3.5, {"v"});
  EXPECT_EQ(m.value, -3.5);
  EXPECT_EQ(m.type, ValueType::kUntyped);
  ASSERT_EQ(m.labels.size(), 1u);
  EXPECT_EQ(m.labels[0].value, "v");
}

}  // namespace
}  // namespace atera::metrics

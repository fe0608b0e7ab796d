/*
 * Drives a Registry through registration, gathering and concurrent use, with collectors made on
 * the spot from a list of descriptors and a function that sends samples. The gathering tests look
 * at both halves of a GatherResult: the families that came through and the error text for what was
 * refused, since one bad sample doesn't stop the rest. Many error texts are compared in full, so a
 * change of wording in the registry shows up here. Tests use a registry of their own, apart from
 * the last, which looks at the process-wide one.
 */
#include "metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "test_collectors.h"

namespace atera::metrics {
namespace {

using testing::ateraAlertDesc;
using ::testing::ElementsAre;
using testing::makeCollector;

// Keeps the order of the result, so callers can check the sorting with it.
std::vector<std::string> familyNames(const GatherResult& r) {
  std::vector<std::string> names;
  for (const auto& f : r.families) names.push_back(f.name);
  return names;
}

// The pointer leads into r and is valid only while r lives unchanged. Callers check for null
// before using it.
const Family* findFamily(const GatherResult& r, const std::string& name) {
  for (const auto& f : r.families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The label values go by position, in the descriptor's order: host, customer, severity, category,
// ostype, title, created. A gathered sample has them sorted by label name instead, so category
// comes first there.
Metric alert(const DescPtr& d, std::string host, std::string category = "Disk",
             std::string created = "2024-01-02 03:04:05 +0100 CET") {
  return mustNewConstMetric(d, ValueType::kCounter, 1,
                            {std::move(host), "cust", "Critical", std::move(category), "Windows",
                             "Low disk", std::move(created)});
}

// --- Registration -------------------------------------------------------------------------

TEST(RegistryRegisterTest, RefusalsAndAcceptances) {
  // The variants keep the name "up" and change one thing each: the help, the variable label, or
  // the value of a constant label.
  auto up = newDesc("up", "Up.", {"job"});
  auto upOtherHelp = newDesc("up", "Other help.", {"job"});
  auto upOtherLabels = newDesc("up", "Up.", {"instance"});
  auto upConst = newDesc("up", "Up.", {"job"}, {{"zone", "a"}});
  auto upConstB = newDesc("up", "Up.", {"job"}, {{"zone", "b"}});
  auto down = newDesc("down", "Down.", {});
  auto bad = newDesc("bad name", "Bad.", {});
  auto shared = makeCollector({up});

  struct Case {
    std::string name;
    std::vector<std::shared_ptr<Collector>> before;
    std::shared_ptr<Collector> collector;
    std::string error;  // empty: accepted
  };
  // Descriptors of one name must agree in help and label names, with constant and variable labels
  // counted apart: "zone" as a constant label and "zone" as a variable one don't match. Constant
  // label values may differ, and then they make separate identities. A collector whose set of
  // descriptors is already registered is a duplicate whatever their order, while a partial overlap
  // gets the "already exists" text. Collectors without descriptors are exempt, so two of them can
  // be registered.
  const Case cases[] = {
      {"InvalidDescriptor",
       {},
       makeCollector({down, bad}),
       R"(descriptor Desc{fqName: "bad name", help: "Bad.", constLabels: {}, variableLabels: []} )"
       R"(is invalid: "bad name" is not a valid metric name)"},
      {"SameNameOtherHelp",
       {makeCollector({up})},
       makeCollector({upOtherHelp}),
       R"(a previously registered descriptor with the same fully-qualified name as )"
       R"(Desc{fqName: "up", help: "Other help.", constLabels: {}, variableLabels: [job]} has )"
       R"(different label names or a different help string)"},
      {"SameNameOtherLabels",
       {makeCollector({up})},
       makeCollector({upOtherLabels}),
       R"(a previously registered descriptor with the same fully-qualified name as )"
       R"(Desc{fqName: "up", help: "Up.", constLabels: {}, variableLabels: [instance]} has )"
       R"(different label names or a different help string)"},
      {"SameNameConstVersusVariable",
       {makeCollector({upConst})},
       makeCollector({newDesc("up", "Up.", {"job", "zone"})}),
       R"(a previously registered descriptor with the same fully-qualified name as )"
       R"(Desc{fqName: "up", help: "Up.", constLabels: {}, variableLabels: [job zone]} has )"
       R"(different label names or a different help string)"},
      {"OneCollectorInconsistentWithItself",
       {},
       makeCollector({up, upOtherHelp}),
       R"(descriptors reported by collector have inconsistent label names or help strings for )"
       R"(the same fully-qualified name, offending descriptor: )"
       R"(Desc{fqName: "up", help: "Other help.", constLabels: {}, variableLabels: [job]})"},
      {"SameCollectorAgain",
       {shared},
       shared,
       "duplicate metrics collector registration attempted"},
      {"OtherCollectorWithTheSameDescriptors",
       {makeCollector({up, down})},
       makeCollector({down, up}),
       "duplicate metrics collector registration attempted"},
      {"IdentityOwnedByAnotherCollector",
       {makeCollector({up})},
       makeCollector({down, up}),
       R"(descriptor Desc{fqName: "up", help: "Up.", constLabels: {}, variableLabels: [job]} )"
       R"(already exists with the same fully-qualified name and const label values)"},
      {"SameNameOtherConstValuesAccepted",
       {makeCollector({upConst})},
       makeCollector({upConstB}),
       ""},
      {"SameDescriptorTwiceInOneCollectorAccepted", {}, makeCollector({up, up}), ""},
      {"CollectorWithoutDescriptorsAccepted", {makeCollector({})}, makeCollector({}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, since one refusal or acceptance would otherwise influence the
    // next.
    Registry registry;
    // The collectors in `before` have to be acceptable: a refusal here would end the whole test
    // process.
    for (const auto& b : c.before) registry.mustRegister(b);
    std::string error;
    // The result and the text must agree: on acceptance the string stays empty.
    EXPECT_EQ(registry.registerCollector(c.collector, &error), c.error.empty());
    EXPECT_EQ(error, c.error);
  }
}

TEST(RegistryRegisterTest, RefusedCollectorLeavesNothingBehind) {
  Registry registry;
  auto up = newDesc("up", "Up.", {});
  auto down = newDesc("down", "Down.", {});
  registry.mustRegister(makeCollector({up}));
  std::string error;
  // "down" is listed before the clashing "up", so a registry that recorded descriptors while still
  // checking them would already have taken it when the refusal comes.
  ASSERT_FALSE(registry.registerCollector(makeCollector({down, up}), &error));
  // "down" was not recorded by the refused collector, so another may still claim it.
  EXPECT_TRUE(registry.registerCollector(makeCollector({down}), &error)) << error;
}

TEST(RegistryRegisterDeathTest, MustFormEndsTheProcessWithTheRefusal) {
  // In this style the child process starts the test binary afresh and runs just this test, instead
  // of going on from a fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Registry registry;
  auto c = makeCollector({newDesc("up", "Up.", {})});
  registry.mustRegister(c);
  // The pattern is matched against what the child writes to standard error, and the exit code must
  // be 1.
  EXPECT_EXIT(registry.mustRegister(c), ::testing::ExitedWithCode(1),
              "duplicate metrics collector registration attempted");
}

// --- Gathering checks -----------------------------------------------------------------------

TEST(RegistryGatherTest, DuplicateLabelSetFailsWithItsExactText) {
  Registry registry;
  auto d = ateraAlertDesc();
  // Both samples have the same seven label values, so the second is refused.
  registry.mustRegister(makeCollector({d}, [d](MetricSink& s) {
    s.send(alert(d, "h1"));
    s.send(alert(d, "h1"));
  }));
  auto r = registry.gather();
  // The labels are printed in name order, not in the order alert() passes them. A single error
  // stands alone, without the heading that counts several.
  EXPECT_EQ(r.error,
            R"(collected metric "atera_alert" { label:<name:"category" value:"Disk" > )"
            R"(label:<name:"created" value:"2024-01-02 03:04:05 +0100 CET" > )"
            R"(label:<name:"customer" value:"cust" > label:<name:"host" value:"h1" > )"
            R"(label:<name:"ostype" value:"Windows" > label:<name:"severity" value:"Critical" > )"
            R"(label:<name:"title" value:"Low disk" > counter:<value:1 > } was collected before )"
            R"(with the same name and label values)");
}

// Two samples of one family are the same label set when their names and values are, however
// each was built (on the descriptor, by hand, sharing one set); values that only split their bytes
// differently, or differ in a name, are not.
TEST(RegistryGatherTest, DuplicateLabelSetsAreToldByNamesAndValues) {
  // Both descriptors are equal in content but are separate objects, so a comparison by descriptor
  // address would miss the duplicate in the two-descriptor case.
  auto d = newDesc("m", "h", {"a", "b"});
  auto sameLabels = newDesc("m", "h", {"a", "b"});  // another descriptor with the same labels
  auto built = [d](const char* a, const char* b) {
    return mustNewConstMetric(d, ValueType::kGauge, 1, {a, b});
  };
  // Fills the struct directly, so the labels may be out of order or have names the descriptor
  // doesn't list.
  auto byHand = [d](std::vector<LabelPair> labels) {
    return Metric{d, ValueType::kGauge, 1, labels};
  };
  struct Case {
    const char* name;
    std::vector<Metric> samples;
    size_t duplicates;
  };
  // One label set shared by samples of two descriptors. The samples built from it have the values
  // 1 and 2, and still count as duplicates because the sample value isn't part of the identity.
  const LabelSet shared = mustNewLabelSet(d, std::vector<std::string_view>{"x", "y"});
  // In the row with the moved byte, all three samples join to "xy", so a check on the joined
  // values would call them equal. In the last row the extra label has an empty value and still
  // makes a different set.
  const Case cases[] = {
      {"both built", {built("x", "y"), built("x", "y")}, 1},
      {"built and by hand", {built("x", "y"), byHand({{"a", "x"}, {"b", "y"}})}, 1},
      {"by hand out of order", {built("x", "y"), byHand({{"b", "y"}, {"a", "x"}})}, 1},
      {"one set, two descriptors",
       {mustNewConstMetricWithLabels(d, ValueType::kGauge, 1, shared),
        mustNewConstMetricWithLabels(sameLabels, ValueType::kGauge, 2, shared)},
       1},
      {"a byte moved to the next value", {built("xy", ""), built("x", "y"), built("", "xy")}, 0},
      {"another name", {built("x", "y"), byHand({{"a", "x"}, {"c", "y"}})}, 0},
      {"one value more", {byHand({{"a", "x"}}), byHand({{"a", "x"}, {"b", ""}})}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    registry.mustRegister(makeCollector({d}, [&c](MetricSink& s) {
      for (const Metric& m : c.samples) s.send(m);
    }));
    const GatherResult r = registry.gather();
    const Family* m = findFamily(r, "m");
    ASSERT_NE(m, nullptr);
    // The first sample of a label set is kept and each later one is dropped, so the family shrinks
    // by the number of duplicates.
    EXPECT_EQ(m->metrics.size(), c.samples.size() - c.duplicates) << r.error;
    EXPECT_EQ(r.error.find("was collected before") != std::string::npos, c.duplicates > 0)
        << r.error;
  }
}

TEST(RegistryGatherTest, KEqualSamplesGiveKMinusOneErrorsCombined) {
  Registry registry;
  auto d = newDesc("m", "h", {"a"});
  registry.mustRegister(makeCollector({d}, [d](MetricSink& s) {
    // The samples have the values 0, 1 and 2 under one label set. The first is kept, and the other
    // two are refused with an error each that shows the refused value.
    for (int i = 0; i < 3; ++i) s.send(mustNewConstMetric(d, ValueType::kGauge, i, {"x"}));
    s.send(mustNewConstMetric(d, ValueType::kGauge, 9, {"y"}));
  }));
  auto r = registry.gather();
  const std::string one =
      R"(collected metric "m" { label:<name:"a" value:"x" > gauge:<value:1 > } was collected )"
      R"(before with the same name and label values)";
  const std::string two =
      R"(collected metric "m" { label:<name:"a" value:"x" > gauge:<value:2 > } was collected )"
      R"(before with the same name and label values)";
  // From two errors on, the text starts with a count and gives each error its own line after "* ".
  EXPECT_EQ(r.error, "2 error(s) occurred:\n* " + one + "\n* " + two);
  // The first sample of the label set and the other label set were accepted.
  const Family* m = findFamily(r, "m");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->metrics.size(), 2u);
  // Values tell which samples survived: 0 is the first of the three equal ones and 9 the one
  // labelled "y".
  EXPECT_EQ(m->metrics[0].value, 0);
  EXPECT_EQ(m->metrics[1].value, 9);
}

TEST(RegistryGatherTest, SampleChecks) {
  auto d = newDesc("m", "Help.", {"a"});
  auto otherHelp = newDesc("m", "Other.", {"a"});
  auto badDesc = newDesc("m-bad", "h", {});
  auto first = [d] { return mustNewConstMetric(d, ValueType::kGauge, 1, {"first"}); };
  // Builds a sample field by field, without mustNewConstMetric(), so that labels a regular sample
  // shouldn't have reach the registry's own checks.
  auto handMade = [d](std::vector<LabelPair> labels) {
    Metric m;
    m.desc = d;
    m.type = ValueType::kGauge;
    m.value = 1;
    m.labels = std::move(labels);
    return m;
  };
  struct Case {
    std::string name;
    std::vector<Metric> samples;
    std::string error;
  };
  // A good sample comes first in each case and a bad one follows. Descriptors carry no type, so it
  // is the first sample that makes the family a gauge, and a later counter is refused. In the
  // UTF-8 case the bad byte appears raw in the printed sample and escaped at the end of the
  // message.
  const Case cases[] = {
      {"HelpDiffersFromFamily",
       {first(), mustNewConstMetric(otherHelp, ValueType::kGauge, 1, {"x"})},
       R"(collected metric m label:<name:"a" value:"x" > gauge:<value:1 >  has help "Other." )"
       R"(but should have "Help.")"},
      {"TypeDiffersFromFamily",
       {first(), mustNewConstMetric(d, ValueType::kCounter, 1, {"x"})},
       R"(collected metric m label:<name:"a" value:"x" > counter:<value:1 >  should be a Gauge)"},
      {"RepeatedLabelName",
       {first(), handMade({{"a", "1"}, {"a", "2"}})},
       R"(collected metric "m" { label:<name:"a" value:"1" > label:<name:"a" value:"2" > )"
       R"(gauge:<value:1 > } has two or more labels with the same name: a)"},
      {"InvalidLabelName",
       {first(), handMade({{"__x", "1"}})},
       R"(collected metric "m" { label:<name:"__x" value:"1" > gauge:<value:1 > } has a label )"
       R"(with an invalid name: __x)"},
      {"InvalidUtf8Value",
       {first(), handMade({{"a", "\xFF"}})},
       "collected metric \"m\" { label:<name:\"a\" value:\"\xFF\" > gauge:<value:1 > } has a "
       "label named \"a\" whose value is not valid UTF-8: \"\\xff\""},
      {"DescriptorWithError",
       {first(), Metric{badDesc, ValueType::kGauge, 1, {}}},
       R"(error collecting metric Desc{fqName: "m-bad", help: "h", constLabels: {}, )"
       R"(variableLabels: []}: "m-bad" is not a valid metric name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    auto samples = c.samples;
    registry.mustRegister(makeCollector({d}, [samples](MetricSink& s) {
      for (const auto& m : samples) s.send(m);
    }));
    auto r = registry.gather();
    EXPECT_EQ(r.error, c.error);
    // The rejected sample is left out; the accepted one stays.
    const Family* m = findFamily(r, "m");
    ASSERT_NE(m, nullptr);
    // Exactly one sample must be left, and its label value shows that it is the good one.
    ASSERT_EQ(m->metrics.size(), 1u);
    EXPECT_EQ(m->metrics[0].labels[0].value, "first");
  }
}

TEST(RegistryGatherTest, ErrorsCombinedInTheOrderFound) {
  Registry registry;
  auto d = newDesc("m", "h", {});
  auto bad = newDesc("1bad", "h", {});
  // Only `d` is described: a collector that listed `bad` would be refused at registration, so the
  // invalid descriptor can reach the gathering only with a sample.
  registry.mustRegister(makeCollector({d}, [d, bad](MetricSink& s) {
    s.send(Metric{bad, ValueType::kGauge, 1, {}});
    s.send(mustNewConstMetric(d, ValueType::kGauge, 1, {}));
    s.send(mustNewConstMetric(d, ValueType::kGauge, 1, {}));
  }));
  auto r = registry.gather();
  EXPECT_EQ(r.error,
            "2 error(s) occurred:\n"
            R"(* error collecting metric Desc{fqName: "1bad", help: "h", constLabels: {}, )"
            R"(variableLabels: []}: "1bad" is not a valid metric name)"
            "\n"
            R"(* collected metric "m" { gauge:<value:1 > } was collected before with the same )"
            R"(name and label values)");
  // Samples were accepted too, but a single error is enough for ok() to be false.
  EXPECT_FALSE(r.ok());
}

TEST(RegistryGatherTest, SampleOfUndescribedDescriptorAccepted) {
  Registry registry;
  auto undescribed = newDesc("elsewhere", "h", {});
  // The collector describes one family and sends a sample of another. The sample is accepted, and
  // the described family doesn't appear because it has none.
  registry.mustRegister(
      makeCollector({newDesc("described", "h", {})}, [undescribed](MetricSink& s) {
        s.send(mustNewConstMetric(undescribed, ValueType::kUntyped, 5, {}));
      }));
  auto r = registry.gather();
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_THAT(familyNames(r), ElementsAre("elsewhere"));
  EXPECT_EQ(r.families[0].type, FamilyType::kUntyped);
}

TEST(RegistryGatherTest, FamiliesWithoutSamplesDropped) {
  Registry registry;
  auto quiet = newDesc("quiet", "Never sends.", {});
  auto rejected = newDesc("rejected", "Only invalid samples.", {"a"});
  auto kept = newDesc("kept", "Sends one.", {});
  // "quiet" gets no sample and "rejected" gets one that fails the UTF-8 check. Neither may leave
  // an empty family behind, though the failed check is still reported.
  registry.mustRegister(makeCollector({quiet, rejected, kept}, [=](MetricSink& s) {
    s.send(Metric{rejected, ValueType::kGauge, 1, {{"a", "\xFF"}}});
    s.send(mustNewConstMetric(kept, ValueType::kGauge, 1, {}));
  }));
  auto r = registry.gather();
  EXPECT_FALSE(r.ok());
  EXPECT_THAT(familyNames(r), ElementsAre("kept"));
}

// What a gathering's result holds, as text: every family with its help, type and samples, then
// the error.
std::string describeResult(const GatherResult& r) {
  // Types are written as numbers, and values with the six decimals of std::to_string, which is
  // enough for the small whole numbers used here.
  std::string out;
  for (const Family& f : r.families) {
    out += f.name + " (" + f.help + ") " + std::to_string(static_cast<int>(f.type)) + ":";
    for (const Metric& m : f.metrics) {
      out += " {";
      for (const LabelView l : m.labels)
        out += std::string(l.name) + "=" + std::string(l.value) + ",";
      out += "} " + std::to_string(m.value);
    }
    out += "\n";
  }
  return out + "error: " + r.error;
}

// A gathering built in the storage of earlier families (fewer, as many, more than it needs;
// other names, helps, types and samples still in them) gives what a gathering without them
// gives, the duplicate label set's error included.
TEST(RegistryGatherTest, SpareFamiliesChangeNothingInTheResult) {
  Registry registry;
  auto counter = newDesc("requests_total", "Requests.", {"code"});
  auto gauge = newDesc("depth", "Depth.", {});
  auto labelled = newDesc("a_info", "Info.", {"x", "y"});
  // The families and the samples of requests_total are sent out of order, and the last sample
  // repeats the label set "500". The result therefore depends on sorting and on the duplicate
  // check, both of which leftover data could upset.
  registry.mustRegister(makeCollector({counter, gauge, labelled}, [=](MetricSink& s) {
    s.send(mustNewConstMetric(counter, ValueType::kCounter, 3, {"500"}));
    s.send(mustNewConstMetric(gauge, ValueType::kGauge, 7, {}));
    s.send(mustNewConstMetric(counter, ValueType::kCounter, 9, {"200"}));
    s.send(mustNewConstMetric(labelled, ValueType::kGauge, 1, {"p", "q"}));
    s.send(mustNewConstMetric(counter, ValueType::kCounter, 4, {"500"}));  // a duplicate
  }));
  // The reference for all the comparisons below, taken without any spare storage.
  const std::string fresh = describeResult(registry.gather());
  EXPECT_NE(fresh.find("was collected before with the same name and label values"),
            std::string::npos);

  auto other = newDesc("zz_other", "Something else entirely, with a long help text.", {"k"});
  // Six families with 3 to 8 samples each, of a type and with names, helps and labels that don't
  // occur in the real result. Anything that isn't overwritten or cleared would show in the text.
  std::vector<Family> stale;
  for (int i = 0; i < 6; ++i) {
    Family f{"stale_family_with_a_long_name_" + std::to_string(i),
             "A stale help.",
             FamilyType::kHistogram,
             {}};
    for (int j = 0; j < 3 + i; ++j) {
      f.metrics.push_back(
          mustNewConstMetric(other, ValueType::kGauge, j, {"v" + std::to_string(j)}));
    }
    stale.push_back(std::move(f));
  }
  struct Case {
    const char* name;
    size_t spares;  // how many of `stale` are given
  };
  // The result has three families, so 1, 3 and 6 spares are fewer, as many and more than it needs.
  for (const Case& c : {Case{"none", 0}, Case{"fewer", 1}, Case{"as many", 3}, Case{"more", 6}}) {
    SCOPED_TRACE(c.name);
    // A copy, because gather() takes the spares by move and `stale` is needed again for the next
    // case.
    std::vector<Family> spares(stale.begin(), stale.begin() + static_cast<long>(c.spares));
    EXPECT_EQ(describeResult(registry.gather({}, std::move(spares))), fresh);
  }
  // The families of one result as the next one's storage, again and again.
  GatherResult last = registry.gather();
  for (int round = 0; round < 3; ++round) {
    // The families are moved out of `last` before the new result is assigned to it, so each round
    // works in the storage of the one before.
    last = registry.gather({}, std::move(last.families));
    EXPECT_EQ(describeResult(last), fresh);
  }
}

TEST(RegistryGatherTest, FamiliesSamplesAndLabelsSorted) {
  Registry registry;
  auto d = ateraAlertDesc();
  auto upper = newDesc("B_upper", "h", {});
  auto lower = newDesc("a_lower", "h", {});
  auto mixed = newDesc("mixed", "h", {"z", "a"});
  // Sent on purpose in an order that is wrong for families, samples and labels alike. Among the
  // alerts h9 has the lowest category, "Agent". The others share "Disk", where h1 and h2 have the
  // earlier date and are then told apart by host, and h0 comes last.
  registry.mustRegister(makeCollector({d, upper, lower, mixed}, [=](MetricSink& s) {
    s.send(alert(d, "h2", "Disk", "2024-01-02"));
    s.send(alert(d, "h1", "Disk", "2024-01-02"));
    s.send(alert(d, "h0", "Disk", "2024-01-03"));
    s.send(alert(d, "h9", "Agent", "2024-01-09"));
    s.send(mustNewConstMetric(lower, ValueType::kGauge, 1, {}));
    s.send(mustNewConstMetric(upper, ValueType::kGauge, 1, {}));
    // Values are given in the descriptor's order, z before a, so this sample has a="a1" and
    // z="z2".
    s.send(mustNewConstMetric(mixed, ValueType::kGauge, 1, {"z2", "a1"}));
    s.send(mustNewConstMetric(mixed, ValueType::kGauge, 1, {"z1", "a1"}));
    s.send(mustNewConstMetric(mixed, ValueType::kGauge, 1, {"z0", "a0"}));
  }));
  auto r = registry.gather();
  ASSERT_TRUE(r.ok()) << r.error;
  // Byte order: upper case before lower case.
  EXPECT_THAT(familyNames(r), ElementsAre("B_upper", "a_lower", "atera_alert", "mixed"));

  const Family* alerts = findFamily(r, "atera_alert");
  ASSERT_NE(alerts, nullptr);
  std::vector<std::string> hosts;
  // Index 3 is the host, since the sorted names begin with category, created, customer, host.
  for (const auto& m : alerts->metrics) hosts.emplace_back(m.labels[3].value);
  // By category, then created, then customer, then host.
  EXPECT_THAT(hosts, ElementsAre("h9", "h1", "h2", "h0"));

  const Family* m = findFamily(r, "mixed");
  ASSERT_NE(m, nullptr);
  std::vector<std::string> order;
  for (const auto& s : m->metrics)
    order.push_back(std::string(s.labels[0].value).append(s.labels[1].value));
  // Labels are in name order (a before z), so "a" decides first.
  EXPECT_THAT(order, ElementsAre("a0z0", "a1z1", "a1z2"));
}

// Sample order against a plain reference: fewer labels first, then label values pair by pair
// in byte order. The values are chosen to trip a key-based sort: embedded NULs, prefixes of
// one another, and long common prefixes.
TEST(RegistryGatherTest, SampleOrderMatchesThePairByPairReference) {
  // Strings with a NUL inside are built with an explicit length, or they would end at the NUL.
  const std::string pieces[] = {"",
                                "a",
                                std::string("\0", 1),
                                std::string("a\0", 2),
                                "ab",
                                "\xFF",
                                std::string(20, 'x'),
                                std::string(20, 'x') + "y",
                                std::string(13, 'p') + std::string("\0q", 2)};
  // A fixed seed, so each run gets the same samples and a failure can be repeated.
  std::mt19937 random(42);
  std::vector<Metric> samples;
  auto d1 = newDesc("m", "h", {"l0"});
  for (int i = 0; i < 3000; ++i) {
    // One to three labels per sample, whose names l0, l1, l2 are already in order. The descriptor
    // lists only l0, which doesn't keep samples with more labels out.
    const size_t count = 1 + random() % 3;
    std::vector<LabelPair> labels;
    for (size_t k = 0; k < count; ++k) {
      // Two pieces are joined for a value, so equal values can arise in different ways, for
      // example "" + "ab" and "ab" + "". Some samples are therefore duplicates.
      labels.push_back({"l" + std::to_string(k), pieces[random() % std::size(pieces)] +
                                                     pieces[random() % std::size(pieces)]});
    }
    samples.push_back(Metric{d1, ValueType::kGauge, 1, std::move(labels)});
  }
  Registry registry;
  registry.mustRegister(makeCollector({d1}, [samples](MetricSink& s) {
    for (const auto& m : samples) s.send(m);
  }));
  auto r = registry.gather();  // duplicates are refused, the rest must come out in order
  ASSERT_EQ(r.families.size(), 1u);
  const auto& got = r.families[0].metrics;
  // Compares values and not names, which is enough here: samples with the same number of labels
  // have the same names.
  auto reference = [](const Metric& a, const Metric& b) {
    if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
    for (size_t i = 0; i < a.labels.size(); ++i) {
      if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
    }
    return false;
  };
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), reference));
  // is_sorted() accepts equal neighbours; this loop doesn't, so it would also catch a duplicate
  // that slipped through.
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_TRUE(reference(got[i - 1], got[i])) << "not strictly ordered at " << i;
  }
  // Guards against a check on too few samples. Two of nine pieces give 81 combinations, so at most
  // 81 samples with one label can survive, and the rest must come from those with two or three.
  EXPECT_GT(got.size(), 1000u);
}

TEST(RegistryGatherTest, UnsortedHandMadeLabelsAreSortedBeforeChecks) {
  Registry registry;
  auto d = newDesc("m", "h", {"a", "b"});
  registry.mustRegister(makeCollector({d}, [d](MetricSink& s) {
    // Once sorted by name, both samples read a="1", b="2". Compared by position without sorting,
    // they would look different and the duplicate would be missed.
    s.send(Metric{d, ValueType::kGauge, 1, {{"b", "2"}, {"a", "1"}}});
    s.send(mustNewConstMetric(d, ValueType::kGauge, 1, {"1", "2"}));
  }));
  auto r = registry.gather();
  EXPECT_THAT(r.error, ::testing::HasSubstr("was collected before"));
}

TEST(RegistryGatherTest, ExceptionFromCollectorBecomesAnError) {
  Registry registry;
  auto d = newDesc("m", "h", {});
  registry.mustRegister(makeCollector({d}, [d](MetricSink& s) {
    s.send(mustNewConstMetric(d, ValueType::kGauge, 1, {}));
    // Thrown after a sample was sent. The exception must not leave gather(); its what() text ends
    // up in the error instead.
    throw std::runtime_error("boom");
  }));
  auto r = registry.gather();
  EXPECT_EQ(r.error, "collector failed: boom");
}

TEST(RegistryGatherTest, EmptyRegistryGathersNothing) {
  Registry registry;
  auto r = registry.gather();
  // Having nothing to collect isn't an error.
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.families.empty());
}

// --- Concurrency ------------------------------------------------------------------------------

// The collectors run in turn on the gathering thread, and one that sends from threads of its
// own (as the alert collector's completions do) gets every sample through the checks: a
// duplicate sent from two threads is still found once, and a collector that throws after its
// helpers have sent still yields their samples, its error and the others' samples.
TEST(RegistryGatherTest, CollectorsRunOnTheCallingThreadAndTheirOwnThreadsMaySend) {
  constexpr int kThreads = 4;
  constexpr int kSamplesEach = 2000;
  // These two need no lock, because the collectors write them on the thread that calls gather()
  // and the helper threads don't touch them.
  std::set<std::thread::id> collectThreads;
  std::vector<std::string> order;

  Registry registry;
  auto fanned = newDesc("fanned_out", "h", {"i"});
  registry.mustRegister(makeCollector({fanned}, [&, fanned](MetricSink& s) {
    collectThreads.insert(std::this_thread::get_id());
    order.push_back("fanned_out");
    std::vector<std::thread> helpers;
    for (int t = 0; t < kThreads; ++t) {
      helpers.emplace_back([&s, fanned, t] {
        for (int i = 0; i < kSamplesEach; ++i) {
          // Each helper has its own range of numbers, 0 to 1999 for the first and 6000 to 7999 for
          // the last, so the labels don't clash apart from the extra sample.
          const int n = t * kSamplesEach + i;
          s.send(mustNewConstMetric(fanned, ValueType::kCounter, n, {std::to_string(n)}));
        }
        // Every helper sends helper 0's first sample once more: four duplicates.
        s.send(mustNewConstMetric(fanned, ValueType::kCounter, 0, {"0"}));
      });
    }
    // The helpers use the sink by reference and must be finished before the collector leaves.
    // Destroying a thread that wasn't joined would also end the process.
    for (auto& h : helpers) h.join();
    throw std::runtime_error("helpers done, then failed");
  }));
  auto plain = newDesc("plain", "h", {});
  registry.mustRegister(makeCollector({plain}, [&, plain](MetricSink& s) {
    collectThreads.insert(std::this_thread::get_id());
    order.push_back("plain");
    s.send(mustNewConstMetric(plain, ValueType::kGauge, 1, {}));
  }));

  auto r = registry.gather();
  // The set has one element, so both collectors ran on this thread.
  EXPECT_EQ(collectThreads, std::set<std::thread::id>{std::this_thread::get_id()});
  // The collectors ran in the order they were registered.
  EXPECT_THAT(order, ElementsAre("fanned_out", "plain"));
  EXPECT_THAT(familyNames(r), ElementsAre("fanned_out", "plain"));
  const Family* f = findFamily(r, "fanned_out");
  ASSERT_NE(f, nullptr);
  // It doesn't matter which of the five samples labelled "0" arrives first: one is kept, and they
  // all have the value 0, so 8000 samples remain.
  EXPECT_EQ(f->metrics.size(), static_cast<size_t>(kThreads * kSamplesEach));
  // Four duplicates and the exception make five. The exception comes last, because it was thrown
  // after the helpers had been joined.
  EXPECT_THAT(r.error, ::testing::StartsWith("5 error(s) occurred:"));
  EXPECT_THAT(r.error, ::testing::EndsWith("\n* collector failed: helpers done, then failed"));
  size_t duplicates = 0;
  // Counts the occurrences by searching on from one past the last hit.
  for (size_t at = r.error.find("was collected before"); at != std::string::npos;
       at = r.error.find("was collected before", at + 1)) {
    ++duplicates;
  }
  EXPECT_EQ(duplicates, static_cast<size_t>(kThreads));
}

// A collector that is slow to finish holds the gathering until it returns, and nothing it sent
// before is lost or reordered against the collectors after it.
TEST(RegistryGatherTest, SlowCollectorIsWaitedForAndTheNextStillRuns) {
  Registry registry;
  auto slow = newDesc("slow", "h", {});
  auto next = newDesc("next", "h", {});
  std::atomic<bool> slowDone{false};
  bool nextSawSlowDone = false;
  registry.mustRegister(makeCollector({slow}, [&, slow](MetricSink& s) {
    s.send(mustNewConstMetric(slow, ValueType::kGauge, 1, {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set as the last step of the slow collector, so seeing it true means that its work was over.
    slowDone = true;
  }));
  registry.mustRegister(makeCollector({next}, [&, next](MetricSink& s) {
    // Records what the second collector sees when it starts; with the two overlapping it would
    // read false during the 50 ms sleep.
    nextSawSlowDone = slowDone.load();
    s.send(mustNewConstMetric(next, ValueType::kGauge, 2, {}));
  }));
  auto r = registry.gather();
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(nextSawSlowDone);
  // The families are sorted by name, so "next" comes first although "slow" ran first.
  EXPECT_THAT(familyNames(r), ElementsAre("next", "slow"));
}

TEST(RegistryGatherTest, SimultaneousGatheringsEachGetEverything) {
  Registry registry;
  auto d = newDesc("m", "h", {"i"});
  std::atomic<int> collects{0};
  registry.mustRegister(makeCollector({d}, [&, d](MetricSink& s) {
    // Counts the runs of the collector across all gatherings. It is atomic because the scraper
    // threads run the collector at the same time.
    ++collects;
    for (int i = 0; i < 500; ++i)
      s.send(mustNewConstMetric(d, ValueType::kGauge, i, {std::to_string(i)}));
  }));
  // Holds the threads back until all of them have been started, so that their gatherings overlap.
  std::atomic<bool> go{false};
  std::atomic<int> complete{0};
  std::vector<std::thread> scrapers;
  for (int t = 0; t < 4; ++t) {
    scrapers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < 10; ++n) {
        auto r = registry.gather();
        // A gathering counts only if it has no error and all 500 samples. One that picked up
        // samples from another would report duplicates and fail ok().
        if (r.ok() && r.families.size() == 1 && r.families[0].metrics.size() == 500) ++complete;
      }
    });
  }
  go = true;
  for (auto& t : scrapers) t.join();
  // Four threads with ten gatherings each make 40.
  EXPECT_EQ(complete.load(), 40);
  // As many runs as gatherings, so no gathering was served from the result of another.
  EXPECT_EQ(collects.load(), 40);
}

TEST(RegistryGatherTest, RegistrationDuringGatheringIsSafe) {
  Registry registry;
  auto d = newDesc("m", "h", {});
  registry.mustRegister(makeCollector(
      {d}, [d](MetricSink& s) { s.send(mustNewConstMetric(d, ValueType::kGauge, 1, {})); }));
  std::thread scraper([&] {
    // Each gathering must succeed whether or not it already sees the collectors that are being
    // added.
    for (int n = 0; n < 50; ++n) EXPECT_TRUE(registry.gather().ok());
  });
  for (int i = 0; i < 50; ++i) {
    // Each name is new, so the registrations can't clash with one another or with "m".
    auto di = newDesc("extra_" + std::to_string(i), "h", {});
    registry.mustRegister(makeCollector({di}));
  }
  // The thread uses the registry by reference and has to end before the registry does.
  scraper.join();
}

// --- The process-wide registry --------------------------------------------------------------

TEST(DefaultRegistryTest, HoldsTheProcessAndRunTimeFamilies) {
  Registry& a = defaultRegistry();
  Registry& b = defaultRegistry();
  // Both calls must give the same object, or collectors registered through one reference would be
  // missing from the other.
  EXPECT_EQ(&a, &b);
  auto r = a.gather();
  ASSERT_TRUE(r.ok()) << r.error;
  auto names = familyNames(r);
  // Asks only that these names are present, so a family added to the process-wide registry doesn't
  // break the test.
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                           "process_resident_memory_bytes", "process_start_time_seconds",
                           "atera_exporter_build_info", "atera_exporter_os_threads"}) {
    EXPECT_THAT(names, ::testing::Contains(name));
  }
}

}  // namespace
}  // namespace atera::metrics

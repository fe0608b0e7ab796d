#include "metrics/exposition.h"

#include "metrics/proto_format.h"
#include "metrics/text_format.h"

namespace atera::metrics {

void encodeFamilies(const std::vector<Family>& families, Format format, std::string* out) {
  switch (format) {
    case Format::kText:
      writeText(families, out);
      return;
    case Format::kProtoDelimited:
      writeDelimited(families, out);
      return;
    case Format::kProtoText:
      writeProtoText(families, out);
      return;
    case Format::kProtoCompactText:
      writeProtoCompactText(families, out);
      return;
  }
}

}  // namespace atera::metrics

// iOS versions as dotted release numbers, compared component by component from the left with
// missing trailing components counting as zero ("17" equals "17.0").
#pragma once

#include <string>
#include <vector>

namespace pexora::device::real {

std::vector<int> parse_version(const std::string& text);
// Negative, zero or positive as a is below, equal to or above b.
int compare_versions(const std::string& a, const std::string& b);
// "16.4.1" → "16.4": the version a developer disk image is published for.
std::string major_minor(const std::string& version);

}  // namespace pexora::device::real

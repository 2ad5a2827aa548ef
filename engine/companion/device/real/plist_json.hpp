// Reading libplist values: conversion to JSON and typed look-ups in dictionaries.
#pragma once

#include <plist/plist.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace pexora::device::real {

// Dictionaries become objects, arrays arrays; data becomes base64 text, dates seconds since
// 2001-01-01 (the plist epoch); keys and unknown nodes that cannot be represented are skipped.
// Text that is not UTF-8 has its stray bytes replaced by U+FFFD, so that the result can always be
// written out.
// Throws ServiceError (layer) for a plist nested deeper than kPlistJsonMaxDepth: the
// conversion recurses once per level, and the values come from the phone.
inline constexpr int kPlistJsonMaxDepth = 32;
nlohmann::json plist_to_json(plist_t node);

// The text of a string node (up to a NUL), read in place: libplist's copying reader aborts the
// program on a string that holds a NUL, which a binary plist can.
std::string string_value(plist_t node);

std::optional<std::string> dict_string(plist_t dict, const char* key);
std::optional<bool> dict_bool(plist_t dict, const char* key);
// The bytes of a data entry.
std::optional<std::string> dict_data(plist_t dict, const char* key);
// Calls `f` with each key and value of a dictionary in order; nothing for any other node.
void for_each_dict_item(plist_t dict, const std::function<void(const std::string&, plist_t)>& f);

}  // namespace pexora::device::real

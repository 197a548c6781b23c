// Every fuzz target body, by name (the name is its file under fuzz/ and its corpus folder).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Each body takes one input and returns 0. TARGETS below holds all 14 of them by address.
int fuzz_invite_link(const uint8_t* data, size_t size);
int fuzz_settings_load(const uint8_t* data, size_t size);
int fuzz_cache_load(const uint8_t* data, size_t size);
int fuzz_verifier(const uint8_t* data, size_t size);
int fuzz_client_reply(const uint8_t* data, size_t size);
int fuzz_lookup_reply(const uint8_t* data, size_t size);
int fuzz_enrol_start(const uint8_t* data, size_t size);
int fuzz_scanner_plan(const uint8_t* data, size_t size);
int fuzz_folder_rules(const uint8_t* data, size_t size);
int fuzz_matter_blob(const uint8_t* data, size_t size);
int fuzz_matter_key_file(const uint8_t* data, size_t size);
int fuzz_record_log_line(const uint8_t* data, size_t size);
int fuzz_audit_day_file(const uint8_t* data, size_t size);
int fuzz_store_index(const uint8_t* data, size_t size);

namespace fuzz {
// A string_view name and a plain function pointer keep Target a literal type, so it can be used in
// the constexpr array below.
struct Target {
  std::string_view name;
  int (*run)(const uint8_t*, size_t);
};
// The count of 14 must match the brace list. Extra entries fail to compile. Missing ones would be
// value-initialized with an empty name and a null run pointer, so adding a target means raising
// this number as well.
inline constexpr std::array<Target, 14> TARGETS = {{
    {"invite_link", fuzz_invite_link},
    {"settings_load", fuzz_settings_load},
    {"cache_load", fuzz_cache_load},
    {"verifier", fuzz_verifier},
    {"client_reply", fuzz_client_reply},
    {"lookup_reply", fuzz_lookup_reply},
    {"enrol_start", fuzz_enrol_start},
    {"scanner_plan", fuzz_scanner_plan},
    {"folder_rules", fuzz_folder_rules},
    {"matter_blob", fuzz_matter_blob},
    {"matter_key_file", fuzz_matter_key_file},
    {"record_log_line", fuzz_record_log_line},
    {"audit_day_file", fuzz_audit_day_file},
    {"store_index", fuzz_store_index},
}};
}  // namespace fuzz

/*
 * Turns one override value into a complete package holding a single group and a single keyword
 * record. The two entry points differ only in the keywords and group arguments they pass to a
 * shared helper, whose builder is local to the call, so nothing is kept between requests.
 */
#include "dataupdate/override_request.h"

#include "dataupdate/package_builder.h"

namespace {

// Keywords of the override forms, and the kind value their records carry.
constexpr int32_t kT1OverrideKeyword = 14208;
constexpr int32_t kT2T3OverrideGroupKeyword = 23200;
constexpr int32_t kT2T3OverrideKeyword = 23210;
constexpr int32_t kOverrideKind = 3;

// The chain stops at the first step that fails. Its order is the one the builder demands: a record
// needs an open group, and a group needs Initialize.
bool BuildRequest(int32_t client_id, int32_t group_keyword, int32_t group_instance,
                  int32_t group_kind, int32_t keyword, int32_t instance, const char* value,
                  void* dest, unsigned dest_length, unsigned* length_out) {
  // Zeroed up front because a failure before the copy step never reaches the code that sets it.
  if (length_out != nullptr) *length_out = 0;
  cDataUpdatePackageBuilder builder;
  return builder.Initialize(0, 0, 0, client_id, 0, nullptr) &&
         builder.SetGroup(group_keyword, group_instance, nullptr, false, group_kind) &&
         builder.SetKeywordData(keyword, instance, value, true, kOverrideKind) &&
         builder.CopyPackageToBuffer(dest, dest_length, length_out);
}

}  // namespace

bool BuildT1OverrideRequest(int32_t client_id, int instance, const char* value, void* dest,
                            unsigned dest_length, unsigned* length_out) {
  return BuildRequest(client_id, 0, 0, 0, kT1OverrideKeyword, instance, value, dest, dest_length,
                      length_out);
}

bool BuildT2_T3_OverrideRequest(int32_t client_id, int group_instance, int instance,
                                const char* value, void* dest, unsigned dest_length,
                                unsigned* length_out) {
  return BuildRequest(client_id, kT2T3OverrideGroupKeyword, group_instance, kOverrideKind,
                      kT2T3OverrideKeyword, instance, value, dest, dest_length, length_out);
}

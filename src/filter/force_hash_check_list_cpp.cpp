/*
 * Adapts the C forced-hash list functions to the ExtensionList template through a table of
 * operations: init, read and destroy, plus an accessor that hands back the record's extension set.
 * OneIfForced then turns the template's Match result into 1, 0 or -1, the same codes as
 * force_hash_one_if_forced.
 */
#include "filter/force_hash_check_list_cpp.h"

namespace {

// Aggregate initialisation, so the entries must stay in the order of ExtensionListOps's members;
// the lambda returns a reference into the record.
const ExtensionListOps<ForceHashCheckList> kOps = {
    &force_hash_check_list_init,
    &force_hash_check_list_read,
    &force_hash_check_list_destroy,
    [](const ForceHashCheckList& list) -> const value_type_string_set& { return list.file.force_hash_ext; },
};

}  // namespace

ForceHashCheckListCpp::ForceHashCheckListCpp() : ExtensionList(kOps) {}

int ForceHashCheckListCpp::OneIfForced(const ustring& name) const {
    switch (Match(name)) {
        case ExtensionMatch::kListed:
            return 1;
        case ExtensionMatch::kNotListed:
            return 0;
        case ExtensionMatch::kNoName:
            break;
    }
    return -1;
}

/*
 * Binds the C white-list routines and its extension set to the generic ExtensionList;
 * ZeroIfAllowed accepts only names that Match reports as listed.
 */
#include "filter/white_list_cpp.h"

namespace {

const ExtensionListOps<WhiteList> kOps = {
    &white_list_init,
    &white_list_read,
    &white_list_destroy,
    [](const WhiteList& list) -> const value_type_string_set& { return list.file.white_ext; },
};

}  // namespace

WhiteListCpp::WhiteListCpp() : ExtensionList(kOps) {}

int WhiteListCpp::ZeroIfAllowed(const ustring& name) const {
    return Match(name) == ExtensionMatch::kListed ? 0 : -1;
}

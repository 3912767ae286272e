/*
 * Tells whether a file name's extension appears in a set of extensions, returning listed, not
 * listed or no name.
 */
#include "filter/extension_list.h"

#include <string_view>

#include "filter/name_match.h"

ExtensionMatch match_extension(const value_type_string_set& extensions, const char* filename) {
    if (!filename || !*filename) return ExtensionMatch::kNoName;
    if (filter_match::set_has_entry(extensions, "*")) return ExtensionMatch::kListed;
    // A name without an extension is looked up as an empty extension, so only "*" lists it.
    std::string_view ext = filter_match::file_extension(filename).value_or(std::string_view());
    return filter_match::set_has_name(extensions, ext) ? ExtensionMatch::kListed : ExtensionMatch::kNotListed;
}

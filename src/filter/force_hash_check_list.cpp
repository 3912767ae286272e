/*
 * Holds the schema of the forced-hash list file (a Version section with major and minor, a File
 * section with the one string set force_hash_ext) and the functions that build, read, free and
 * query a record of it. Reading goes through the shared parser, which stores each known key at the
 * offset the tables give, so every offsetof must name the member of the section struct that its
 * section entry points at. Unknown keys are accepted only for a file of version 1.x with x above
 * 0. The query hands the name to match_extension and maps its three outcomes to 1, 0 and -1.
 */
#include "filter/force_hash_check_list.h"

#include <cstddef>

#include "filter/extension_list.h"
#include "filter/parser.h"

namespace {

const schema_key version_keys[] = {
    {"major", integer32_type, offsetof(ForceHashCheckListVersionSection, major)},
    {"minor", integer32_type, offsetof(ForceHashCheckListVersionSection, minor)},
};

const schema_key file_keys[] = {
    {"force_hash_ext", string_set_type, offsetof(ForceHashCheckListFileSection, force_hash_ext)},
};

const schema_section sections[] = {
    {"Version", offsetof(ForceHashCheckList, version), 2, version_keys},
    {"File", offsetof(ForceHashCheckList, file), 1, file_keys},
};

}  // namespace

const schema_parser force_hash_check_list_schema = {1, 0, 2, sections};

// Zeroing the whole record first leaves the version at 0.0 and the set in a known state before it
// is set up; the result is that of the set's init.
int force_hash_check_list_init(ForceHashCheckList* list) {
    *list = ForceHashCheckList{};
    return vt_string_set_init(&list->file.force_hash_ext, 4);
}

int force_hash_check_list_read(ForceHashCheckList* list, const char* fname) {
    parse_result r = parse(fname, &force_hash_check_list_schema, list);
    // For example, a file of version 1.2 with one unknown key gives PARSE_PARTIAL and is kept,
    // while the same file at version 1.0 or 2.3 is rejected; any PARSE_ERROR is rejected whatever
    // the version.
    if (r == PARSE_DONE || (r == PARSE_PARTIAL && list->version.major == 1 && list->version.minor > 0)) return 0;
    // The parser may already have stored entries from lines before the failing one, so the set is
    // freed here and the caller gets back a record it must not use.
    force_hash_check_list_destroy(list);
    return -1;
}

void force_hash_check_list_destroy(ForceHashCheckList* list) {
    vt_string_set_destroy(&list->file.force_hash_ext);
    list->version = ForceHashCheckListVersionSection{};
}

int force_hash_one_if_forced(const ForceHashCheckList* list, const char* filename) {
    switch (match_extension(list->file.force_hash_ext, filename)) {
        case ExtensionMatch::kListed:
            return 1;
        case ExtensionMatch::kNotListed:
            return 0;
        case ExtensionMatch::kNoName:
            break;
    }
    // Reached only for kNoName, a null or empty name.
    return -1;
}

/*
 * Holds the schema of the white list file (a Version section with major and minor, a File section
 * with the string set white_ext) and the functions that build, read, free and query a record of
 * it. Reading accepts unknown keys only for version 1.x with x above 0 and frees the record on any
 * rejection. The query reverses the usual sense: 0 means the name's extension is allowed.
 */
#include "filter/white_list.h"

#include <cstddef>

#include "filter/extension_list.h"
#include "filter/parser.h"

namespace {

const schema_key version_keys[] = {
    {"major", integer32_type, offsetof(WhiteListVersionSection, major)},
    {"minor", integer32_type, offsetof(WhiteListVersionSection, minor)},
};

const schema_key file_keys[] = {
    {"white_ext", string_set_type, offsetof(WhiteListFileSection, white_ext)},
};

const schema_section sections[] = {
    {"Version", offsetof(WhiteList, version), 2, version_keys},
    {"File", offsetof(WhiteList, file), 1, file_keys},
};

}  // namespace

const schema_parser white_list_schema = {1, 0, 2, sections};

int white_list_init(WhiteList* list) {
    *list = WhiteList{};
    return vt_string_set_init(&list->file.white_ext, 4);
}

int white_list_read(WhiteList* list, const char* fname) {
    parse_result r = parse(fname, &white_list_schema, list);
    // A file of version 1.1 with an unknown key is kept; a file of version 1.0 with one, or any
    // file that fails to parse, is rejected.
    if (r == PARSE_DONE || (r == PARSE_PARTIAL && list->version.major == 1 && list->version.minor > 0)) return 0;
    white_list_destroy(list);
    return -1;
}

void white_list_destroy(WhiteList* list) {
    vt_string_set_destroy(&list->file.white_ext);
    list->version = WhiteListVersionSection{};
}

int white_list_zero_if_allowed(const WhiteList* list, const char* filename) {
    // Only kListed gives 0; a name whose extension is not listed and a null or empty name both
    // give -1, so an empty name is never allowed.
    return match_extension(list->file.white_ext, filename) == ExtensionMatch::kListed ? 0 : -1;
}

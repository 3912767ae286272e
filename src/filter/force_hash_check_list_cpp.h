// A thread-safe holder of one session's forced-hash list.
#pragma once

#include "base/ustring.h"
#include "filter/extension_list.h"
#include "filter/force_hash_check_list.h"

class ForceHashCheckListCpp : public ExtensionList<ForceHashCheckList> {
public:
    // Empty: it forces nothing until a Load.
    ForceHashCheckListCpp();

    // `name` is a file name: 1 when files with its extension are always
    // compared by content hash, 0 otherwise, -1 for an empty name.
    int OneIfForced(const ustring& name) const;
};

// A thread-safe holder of one session's white list of file extensions.
#pragma once

#include "base/ustring.h"
#include "filter/extension_list.h"
#include "filter/white_list.h"

class WhiteListCpp : public ExtensionList<WhiteList> {
public:
    // Empty: it allows nothing until a Load.
    WhiteListCpp();

    // `name` is a file name (the last component of an event path): 0 when its
    // extension is allowed, -1 otherwise (also for an empty name or list).
    int ZeroIfAllowed(const ustring& name) const;
};

// A reader whose bytes are handed to it as they arrive instead of read from
// a file: the body of a download passes through the handlers (hash,
// signature) while it is being stored, so that the stored file is not read
// again for them. The products are those a SimpleFileReader gives for a
// file holding the same bytes, since the same handlers see the same bytes
// in the same order; only the chunk sizes differ, which no handler's output
// depends on.
//
// Use: set the handlers, Begin, Feed every byte in order, Finish. The
// outputs exist only after Finish returned SUCCESS. One thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "delta/file_reader.h"

class FedFileReader : public FileReader {
public:
    // SUCCESS, or ERROR_HANDLER_CALL (the outputs cannot be made).
    int Begin();
    // SUCCESS, ERROR_HANDLER_CALL, or ERROR_ABORT when the abort flag is set.
    int Feed(const uint8_t* data, size_t length);
    // Ends the handlers (their last bytes are written): SUCCESS, or
    // ERROR_HANDLER_CALL. After a failed Begin or Feed it still ends them.
    int Finish();

    // There is no file to read: ERROR_ARGUMENT.
    int readFile() override { return ERROR_ARGUMENT; }

private:
    bool begun_ = false;
};

#include "delta/fed_file_reader.h"

int FedFileReader::Begin() {
    begun_ = true;
    return begin();
}

int FedFileReader::Feed(const uint8_t* data, size_t length) {
    if (isAborted()) return ERROR_ABORT;
    // Each handler may leave its output of this chunk in flight; it must be
    // done before the caller reuses the bytes.
    int updated = update(data, length);
    int waited = wait();
    return updated == SUCCESS && waited == SUCCESS ? SUCCESS : ERROR_HANDLER_CALL;
}

int FedFileReader::Finish() {
    if (!begun_) return ERROR_HANDLER_CALL;
    begun_ = false;
    return end();
}

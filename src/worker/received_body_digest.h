// The hash and block signature of a download's body, made while the stream
// stores it, so that a whole file received is not read again to verify and
// sign it.
//
// It watches the first body of the exchange it is attached to, and only
// one that starts at offset 0: a body that continues a partial file (a
// resumed download) has bytes this process never saw, and is read again
// the usual way. Take hands the products over only when every byte of the
// named file passed through and the handlers ended well; otherwise the
// caller reads the file as before, so the result never depends on which
// way was taken.
//
// Thread safety: none; it belongs to the worker thread that runs the
// exchange (the stream calls it on that thread).
#pragma once

#include <cstdint>
#include <memory>

#include "base/ustring.h"
#include "delta/fed_file_reader.h"
#include "fs/temp_file.h"
#include "stream/pstream.h"

class ReceivedBodyDigest : public BodyObserver {
public:
    // The signature is made in a scratch file in `scratch_dir` (the working
    // directory, emptied at every start, so that a process killed during a
    // transfer leaves nothing behind); `abort_flag` as for the delta
    // readers.
    ReceivedBodyDigest(const ustring& scratch_dir, int* abort_flag);

    void BodyBegins(const ustring& path, uint64_t offset, uint64_t length) override;
    void BodyBytes(const uint8_t* data, size_t length) override;
    void BodyEnds(bool complete) override;

    // When the whole of the `size`-byte file at `path` passed through: sets
    // `hash`, moves the signature over the file at `signature_path` (a copy
    // where that is on another file system), and returns true. Otherwise
    // false, and nothing is changed but a half-written `signature_path`.
    bool Take(const ustring& path, uint64_t size, ustring& hash, const ustring& signature_path);

private:
    enum class State { Waiting, Watching, Done, Unusable };

    int* const abort_flag_;
    State state_ = State::Waiting;
    TempFile signature_;
    std::unique_ptr<FedFileReader> reader_;
    ustring path_;
    ustring hash_;
    uint64_t fed_ = 0;
};

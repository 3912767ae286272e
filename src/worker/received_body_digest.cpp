#include "worker/received_body_digest.h"

#include <errno.h>
#include <stdio.h>

namespace {

// Copies the file `from` over `to`. 0 or -1.
int CopyOver(const ustring& from, const ustring& to) {
    FILE* in = fopen(from.c_str(), "rb");
    FILE* out = in != nullptr ? fopen(to.c_str(), "wb") : nullptr;
    bool ok = in != nullptr && out != nullptr;
    char buf[65536];
    size_t n = 0;
    while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
    if (in != nullptr && ferror(in)) ok = false;
    if (in != nullptr) fclose(in);
    if (out != nullptr && fclose(out) != 0) ok = false;
    return ok ? 0 : -1;
}

}  // namespace

ReceivedBodyDigest::ReceivedBodyDigest(const ustring& scratch_dir, int* abort_flag)
    : abort_flag_(abort_flag), signature_(scratch_dir) {}

void ReceivedBodyDigest::BodyBegins(const ustring& path, uint64_t offset, uint64_t /*length*/) {
    if (state_ != State::Waiting) return;
    state_ = State::Unusable;
    if (offset != 0 || signature_.create() != 0) return;
    reader_ = std::make_unique<FedFileReader>();
    reader_->setAbortFlag(abort_flag_);
    reader_->setMD4HashHandler(hash_);
    reader_->setSignatureHandler(signature_.getPath(), 2048, 8);
    if (reader_->Begin() != FileReader::SUCCESS) {
        reader_->Finish();
        reader_.reset();
        return;
    }
    path_ = path;
    state_ = State::Watching;
}

void ReceivedBodyDigest::BodyBytes(const uint8_t* data, size_t length) {
    if (state_ != State::Watching) return;
    if (reader_->Feed(data, length) != FileReader::SUCCESS) {
        state_ = State::Unusable;
        reader_->Finish();
        reader_.reset();
        return;
    }
    fed_ += length;
}

void ReceivedBodyDigest::BodyEnds(bool complete) {
    if (state_ != State::Watching) return;
    const bool ended = reader_->Finish() == FileReader::SUCCESS;
    reader_.reset();
    state_ = complete && ended ? State::Done : State::Unusable;
}

bool ReceivedBodyDigest::Take(const ustring& path, uint64_t size, ustring& hash, const ustring& signature_path) {
    if (state_ != State::Done || path != path_ || fed_ != size) return false;
    if (rename(signature_.getPath().c_str(), signature_path.c_str()) == 0) {
        // Moved: the scratch name holds nothing of ours any more.
        signature_.convert_permanent();
    } else if (errno != EXDEV || CopyOver(signature_.getPath(), signature_path) != 0) {
        return false;
    }
    state_ = State::Unusable;
    hash = hash_;
    return true;
}

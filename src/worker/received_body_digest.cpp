/*
 * Implements ReceivedBodyDigest as a state machine. BodyBegins goes from Waiting to Watching when
 * the body starts at offset 0 and the scratch signature and FedFileReader start. BodyBytes feeds
 * each chunk and counts it. BodyEnds reaches Done only for a complete body whose reader finished
 * well. Take hands over the products once.
 */
#include "worker/received_body_digest.h"

#include "fs/file_op.h"

ReceivedBodyDigest::ReceivedBodyDigest(const ustring& scratch_dir, int* abort_flag)
    : abort_flag_(abort_flag), signature_(scratch_dir) {}

void ReceivedBodyDigest::BodyBegins(const ustring& path, uint64_t offset, uint64_t /*length*/) {
    if (state_ != State::Waiting) return;
    // Set before any check, so every early return leaves the digest unusable, and later bodies are
    // ignored because only Waiting accepts one.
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
    // The path and the byte count must match what was fed; for example, 1000 bytes fed against a
    // size of 1024 gives false.
    if (state_ != State::Done || path != path_ || fed_ != size) return false;
    // Across file systems the move copies and syncs, then removes the scratch.
    if (FSRename(signature_.getPath(), signature_path, false) != 0) return false;
    // Moved: the scratch name holds nothing of ours any more.
    signature_.convert_permanent();
    state_ = State::Unusable;
    hash = hash_;
    return true;
}

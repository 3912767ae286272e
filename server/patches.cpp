/*
 * Drives the delta engine's file readers by path: SimpleFileReader for hashing, signatures and
 * patches, DeltaFileReader for applying a patch. BuildPatch depends on EnsureSignature for the
 * base blob's signature, which is made once per blob and reused afterwards. Signatures here use
 * block size 2048 and hash size 8, and failed outputs are unlinked.
 */
#include "server/patches.h"

#include <stdio.h>
#include <unistd.h>

#include "base/logger.h"
#include "delta/delta_file_reader.h"
#include "delta/simple_file_reader.h"

namespace tw_server {

namespace {

const char* const kComponent = "server";
constexpr uint32_t kBlockSize = 2048;
constexpr uint32_t kHashSize = 8;

}  // namespace

int HashFile(const std::string& path, std::string& hash, int* abort_flag) {
    ustring result;
    SimpleFileReader reader;
    reader.setFile(ustring(path));
    reader.setHashString(result);
    reader.setAbortFlag(abort_flag);
    if (reader.readFile() != FileReader::SUCCESS) {
        TW_ERROR(kComponent, "cannot hash %s\n", path.c_str());
        return -1;
    }
    hash = result.str();
    return 0;
}

int EnsureSignature(const ContentStore& store, uint64_t file_id, std::string& signature) {
    signature = store.SignaturePath(file_id);
    // An existing readable signature is reused as it is; its content is not checked.
    if (access(signature.c_str(), R_OK) == 0) return 0;
    // Built aside and renamed, so that a reader never sees half of one.
    std::string temp = store.TempPath();
    SimpleFileReader reader;
    reader.setFile(ustring(store.BlobPath(file_id)));
    reader.setSignature(ustring(temp), kBlockSize, kHashSize);
    // The signature takes its final name only once whole; a failed build or rename removes the
    // temporary file.
    if (reader.readFile() != FileReader::SUCCESS || rename(temp.c_str(), signature.c_str()) != 0) {
        TW_ERROR(kComponent, "cannot make the signature of blob %llu\n", static_cast<unsigned long long>(file_id));
        unlink(temp.c_str());
        return -1;
    }
    return 0;
}

int BuildPatch(const ContentStore& store, uint64_t base_id, uint64_t target_id, const std::string& out, uint64_t& size,
               int* abort_flag) {
    std::string signature;
    if (EnsureSignature(store, base_id, signature) != 0) return -1;
    SimpleFileReader reader;
    reader.setFile(ustring(store.BlobPath(target_id)));
    reader.setDelta(ustring(out), ustring(signature));
    reader.setAbortFlag(abort_flag);
    // FileSize fills `size`; if it fails, the build counts as failed and the partial patch is
    // removed.
    if (reader.readFile() != FileReader::SUCCESS || !FileSize(out, size)) {
        TW_ERROR(kComponent, "cannot make the patch from blob %llu to blob %llu\n",
                 static_cast<unsigned long long>(base_id), static_cast<unsigned long long>(target_id));
        unlink(out.c_str());
        return -1;
    }
    return 0;
}

int ApplyPatch(const std::string& basis, const std::string& patch, const std::string& out, std::string& hash,
               bool& complete, const std::string& signature) {
    ustring result;
    DeltaFileReader reader;
    reader.setFile(ustring(patch), ustring(basis));
    reader.setNewFile(ustring(out));
    reader.setHashString(result);
    if (!signature.empty()) reader.setSignature(ustring(signature), kBlockSize, kHashSize);
    int rc = reader.readFile();
    // A readable patch that stops before its end command still returns 0, with `complete` false,
    // so the caller must check both.
    complete = rc == FileReader::SUCCESS && reader.isComplete();
    if (rc != FileReader::SUCCESS) {
        unlink(out.c_str());
        // On failure the signature written beside the result is removed too, so no signature
        // outlives a failed result.
        if (!signature.empty()) unlink(signature.c_str());
        return -1;
    }
    hash = result.str();
    return 0;
}

}  // namespace tw_server

/*
 * Writes PObject values to a Channel and reads them back in a tagged binary format. Each value
 * starts with a one-byte tag: integers carry a width byte and big-endian bytes, strings a two-byte
 * length, arrays and maps a run of values closed by TAG_END, and binaries an eight-byte length
 * followed by file contents streamed in pieces. Send and Recv are the entry points; both reset
 * per-message state and, after a failure, log the dotted path of map keys that led to it before
 * clearing it. Receiving keeps running counts checked against recv_limits, and binary progress is
 * published under status_lock for GetStatus.
 */
#include "stream/pstream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/logger.h"
#include "fs/tmp_name_gen.h"
#include "stream/xfopen.h"

namespace {

const char* const kComponent = "stream";
constexpr uint64_t kProgressStep = 104857600;  // a log line every 100 MiB

// Trace lines carry no level tag or file prefix.
#define TRACE(format, ...) ::Logger::LogMsg(::Logger::L_DEBUG, kComponent, format "\n" __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

PStream::PStream()
    : total_size(0),
      total_sent(0),
      indent(0),
      recv_depth(0),
      recv_values(0),
      recv_text(0),
      recv_bytes(0),
      limit_passed(false) {}

void PStream::SetDefaultRecvLocation(const ustring& path) {
    recv_path = path;
}

// The item is the dotted key path of the member being transferred; for example, inside member
// "data" of map member "files" it reads "files.data". All three values are read under the lock
// that PushKey, PopKey and UpdateStatus take, so another thread sees them together.
void PStream::GetStatus(ustring& item, uint64_t& sent, uint64_t& size) {
    std::lock_guard<std::mutex> guard(status_lock);
    item = HistoryLocked();
    sent = total_sent;
    size = total_size;
}

void PStream::UpdateStatus(uint64_t sent, uint64_t size) {
    std::lock_guard<std::mutex> guard(status_lock);
    total_sent = sent;
    total_size = size;
}

void PStream::ClearHistory() {
    {
        std::lock_guard<std::mutex> guard(status_lock);
        history.clear();
        total_sent = 0;
        total_size = 0;
    }
    // `indent` is reset outside the lock because only the transferring thread uses it.
    indent = 0;
}

ustring PStream::HistoryLocked() const {
    ustring path;
    for (size_t i = 0; i < history.size(); ++i) {
        if (i > 0) path += ".";
        path += history[i];
    }
    return path;
}

ustring PStream::GetHistory() {
    std::lock_guard<std::mutex> guard(status_lock);
    return HistoryLocked();
}

void PStream::DumpHistory() {
    TW_ERROR(kComponent, "Error stack: %s\n", GetHistory().c_str());
}

void PStream::GetVersion(int& major, int& minor, int& mini) {
    major = 1;
    minor = 0;
    mini = 0;
}

void PStream::PushKey(const ustring& key) {
    std::lock_guard<std::mutex> guard(status_lock);
    history.push_back(key);
}

void PStream::PopKey() {
    std::lock_guard<std::mutex> guard(status_lock);
    if (!history.empty()) history.pop_back();
}

// Returns a suffix of a 22-blank string, two blanks per level and at most 11 levels; for example,
// indent 3 gives kBlanks + 16, the last 6 blanks. A negative indent gives an empty string.
const char* PStream::Indent() const {
    static const char kBlanks[] = "                      ";  // 22
    int n = indent * 2;
    if (n > 22) n = 22;
    if (n < 0) n = 0;
    return kBlanks + 22 - n;
}

// Logs the channel's own negative code and maps every channel failure to ERR_IO, so callers see
// one code for transport errors.
int PStream::ChannelFailure(int ret) {
    TW_WARNING(kComponent, "Channel: %d\n", ret);
    return ERR_IO;
}

// Applies only when the channel had a deadline (saved is non-zero). Each piece then gets its own:
// piece_seconds from now, or none when piece_seconds is 0. A long body is thus bounded per piece
// rather than by the message deadline.
void PStream::DeadlineForPiece(Channel& ch, int64_t saved) {
    if (saved == 0) return;
    ch.SetDeadline(recv_limits.piece_seconds == 0
                       ? 0
                       : Channel::SteadyMs() + int64_t{recv_limits.piece_seconds} * 1000);
}

// Restores the message deadline, pushed back by the time the body took; for example, with saved
// 50000 ms and a body running from 10000 to 40000, the deadline becomes 80000.
void PStream::DeadlineAfterBody(Channel& ch, int64_t saved, int64_t body_start) {
    if (saved == 0) return;
    ch.SetDeadline(saved + (Channel::SteadyMs() - body_start));
}

// ---------------------------------------------------------------- sending

int PStream::Send(Channel& ch, const PObject& x) {
    // The channel is flushed only after the whole value was written without error.
    int ret = SendObject(ch, x);
    if (ret == ERR_OK) {
        int flushed = ch.FlushWrite(0);
        if (flushed < 0) ret = ChannelFailure(flushed);
    }
    if (ret < 0) DumpHistory();
    ClearHistory();
    return ret;
}

int PStream::SendObject(Channel& ch, const PObject& x) {
    switch (x.getType()) {
        // Scalars reset the published progress so that the figures of a finished binary are not
        // shown while they are sent.
        case PObject::TYPE_NULL:
            UpdateStatus(0, 0);
            return SendNull(ch);
        case PObject::TYPE_INTEGER:
            UpdateStatus(0, 0);
            return Send(ch, x.asInteger());
        case PObject::TYPE_STRING:
            UpdateStatus(0, 0);
            return Send(ch, x.asString());
        case PObject::TYPE_BINARY:
            return Send(ch, x.asBinary());
        case PObject::TYPE_ARRAY:
            return Send(ch, x.asArray());
        case PObject::TYPE_MAP:
            return Send(ch, x.asMap());
        default:
            TW_ERROR(kComponent, "unknown value type %d\n", x.getType());
            return ERR_SYS;
    }
}

int PStream::SendNull(Channel& ch) {
    // A null is its tag followed by a zero length byte, which the receiver checks.
    static const char kNull[2] = {TAG_NULL, 0};
    int ret = ch.Write(kNull, 2);
    if (ret < 0) return ChannelFailure(ret);
    TRACE("%snull", Indent());
    return ERR_OK;
}

int PStream::Send(Channel& ch, uint64_t value) {
    // The narrowest width that holds the value; for example, 300 gives width 2 and the bytes 0x01
    // 0x2C. The buffer holds the tag, the width and up to 8 bytes.
    uint8_t width = value < 256 ? 1 : value < 65536 ? 2 : value < (uint64_t{1} << 32) ? 4 : 8;
    char buf[10];
    buf[0] = static_cast<char>(TAG_INTEGER);
    buf[1] = static_cast<char>(width);
    for (int i = 0; i < width; ++i) buf[2 + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
    int ret = ch.Write(buf, 2 + width);
    if (ret < 0) return ChannelFailure(ret);
    TRACE("%s%llu", Indent(), static_cast<unsigned long long>(value));
    return ERR_OK;
}

int PStream::Send(Channel& ch, const ustring& value) {
    size_t k = value.length();
    if (k > kMaxStringLength) {
        TW_ERROR(kComponent, "string of %zu bytes exceeds the limit of %zu bytes\n", k, kMaxStringLength);
        return ERR_SYS;
    }
    // The length goes in two bytes, high byte first.
    char head[3] = {static_cast<char>(TAG_STRING), static_cast<char>(k >> 8), static_cast<char>(k)};
    int ret = ch.Write(head, 3);
    // The body is written only when the header write returned 0.
    if (ret == 0 && k > 0) ret = ch.Write(value.c_str(), k);
    if (ret < 0) return ChannelFailure(ret);
    TRACE("%s\"%s\"", Indent(), value.c_str());
    return ERR_OK;
}

int PStream::Send(Channel& ch, const PObject::vector& value) {
    int ret = ch.WriteByte(TAG_ARRAY);
    if (ret < 0) return ChannelFailure(ret);
    TRACE("%s[", Indent());
    ++indent;
    for (const PObject& element : value) {
        ret = SendObject(ch, element);
        if (ret < 0) return ret;
    }
    --indent;
    TRACE("%s]", Indent());
    ret = ch.WriteByte(TAG_END);
    if (ret < 0) return ChannelFailure(ret);
    return ERR_OK;
}

int PStream::Send(Channel& ch, const PObject::map& value) {
    int ret = ch.WriteByte(TAG_MAP);
    if (ret < 0) return ChannelFailure(ret);
    TRACE("%s{", Indent());
    ++indent;
    for (const auto& [key, member] : value) {
        // A leading underscore is not sent; the member keeps its place in
        // the order of the full keys.
        ustring wire = !key.empty() && key[0] == '_' ? key.substr(1) : key;
        ret = Send(ch, wire);
        if (ret < 0) return ret;
        // The key is pushed only after it was sent, so the history names the member whose value
        // fails.
        PushKey(wire);
        ret = SendObject(ch, member);
        if (ret < 0) return ret;  // the key stays on the history for the error report
        PopKey();
    }
    --indent;
    TRACE("%s}", Indent());
    ret = ch.WriteByte(TAG_END);
    if (ret < 0) return ChannelFailure(ret);
    return ERR_OK;
}

int PStream::Send(Channel& ch, const PObject::binary_type& value) {
    int ret = ch.WriteByte(TAG_BINARY);
    // The eight-byte length is announced before any file data; the receiver reads it with
    // ReadInt64.
    if (ret == 0) ret = ch.WriteInt64(value.length);
    if (ret < 0) return ChannelFailure(ret);
    // An empty binary is only its header; the file is not opened.
    if (value.length == 0) {
        TRACE("%sbinary, %llu bytes", Indent(), 0ull);
        return ERR_OK;
    }

    std::unique_ptr<char[]> buf(new (std::nothrow) char[kPieceSize]);
    if (!buf) {
        TW_ERROR(kComponent, "malloc error\n");
        return ERR_SYS;
    }
    FILE* fp = xfopen(value.path, "rb");
    if (fp == nullptr) {
        TW_ERROR(kComponent, "fopen(%s) error\n", value.path.c_str());
        return ERR_SYS;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(fp, fclose);
    // The bytes sent are `value.length` bytes of the file starting at `value.offset`.
    if (fseeko(fp, static_cast<off_t>(value.offset), SEEK_SET) != 0) {
        TW_ERROR(kComponent, "fseek error\n");
        return ERR_SYS;
    }

    UpdateStatus(0, value.length);
    const int64_t saved_deadline = ch.Deadline();
    const int64_t body_start = Channel::SteadyMs();
    uint64_t sent = 0;
    ret = ERR_OK;
    // A file that ends before offset + length stops the loop at end of file, and the call then
    // fails with ERR_STREAM below.
    while (sent < value.length && !feof(fp)) {
        uint64_t owed = value.length - sent;
        size_t want = owed < kPieceSize ? static_cast<size_t>(owed) : kPieceSize;
        size_t n = fread(buf.get(), 1, want, fp);
        if (n < want && ferror(fp)) {
            TW_ERROR(kComponent, "fread error\n");
            ret = ERR_SYS;
            break;
        }
        if (n == 0) break;
        DeadlineForPiece(ch, saved_deadline);
        int wrote = ch.Write(buf.get(), n);
        if (wrote < 0) {
            ret = ChannelFailure(wrote);
            break;
        }
        sent += n;
        UpdateStatus(sent, value.length);
        // Logs only when `sent` lands exactly on a multiple of 100 MiB.
        if (sent % kProgressStep == 0) {
            TW_INFO(kComponent, "sending %s ... (%llu / %llu)\n", value.path.c_str(),
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(value.length));
        }
    }
    // Restored on every path out of the loop, failures included.
    DeadlineAfterBody(ch, saved_deadline, body_start);
    if (ret < 0) return ret;
    if (sent != value.length) {
        TW_ERROR(kComponent, "file length is incorrect.\n");
        return ERR_STREAM;
    }
    TRACE("%sbinary, %llu bytes", Indent(), static_cast<unsigned long long>(value.length));
    return ERR_OK;
}

// -------------------------------------------------------------- receiving

int PStream::Recv(Channel& ch, PObject& x) {
    // The counters are reset for each message, so the limits apply to one message at a time.
    recv_depth = 0;
    recv_values = 0;
    recv_text = 0;
    recv_bytes = 0;
    limit_passed = false;
    int ret = RecvObject(ch, x);
    if (ret < 0) DumpHistory();
    ClearHistory();
    return ret;
}

// Compares `n` with the remaining budget instead of summing, so a huge length from the wire cannot
// overflow. For example, with a cap of 1000 and 990 bytes counted, n = 20 exceeds the 10 left and
// is refused.
int PStream::CountBytes(uint64_t n) {
    if (n > recv_limits.max_message_bytes - recv_bytes) {
        TW_ERROR(kComponent, "PStream: the message passes its cap of %llu bytes\n",
                 static_cast<unsigned long long>(recv_limits.max_message_bytes));
        limit_passed = true;
        return ERR_STREAM;
    }
    recv_bytes += n;
    return ERR_OK;
}

int PStream::RecvTag(Channel& ch, uint8_t& tag) {
    // Counted before reading, so the byte that would pass the cap is never read.
    int ret = CountBytes(1);
    if (ret < 0) return ret;
    ret = ch.ReadByte(&tag);
    if (ret < 0) return ChannelFailure(ret);
    return ERR_OK;
}

int PStream::RecvObject(Channel& ch, PObject& x) {
    uint8_t tag = 0;
    int ret = RecvTag(ch, tag);
    if (ret < 0) return ret;
    return RecvDispatch(ch, tag, x);
}

// Depth goes back down in RecvDispatch only on success; after a failure the message is abandoned
// and Recv resets the depth.
int PStream::EnterContainer() {
    if (recv_depth >= recv_limits.max_depth) {
        TW_ERROR(kComponent, "PStream: nesting deeper than %d levels\n", recv_limits.max_depth);
        limit_passed = true;
        return ERR_STREAM;
    }
    ++recv_depth;
    return ERR_OK;
}

int PStream::RecvDispatch(Channel& ch, uint8_t tag, PObject& x) {
    // Every value read through here counts, containers and scalars alike; map keys are read
    // directly by Recv(ustring) and count only toward the text and byte caps.
    if (++recv_values > recv_limits.max_values) {
        TW_ERROR(kComponent, "PStream: more than %llu values in one message\n",
                 static_cast<unsigned long long>(recv_limits.max_values));
        limit_passed = true;
        return ERR_STREAM;
    }
    int ret;
    switch (tag) {
        case TAG_NULL: {
            uint8_t length = 0;
            ret = CountBytes(1);
            if (ret < 0) return ret;
            ret = ch.ReadByte(&length);
            if (ret < 0) return ChannelFailure(ret);
            // A null carries a length byte, and it must be 0.
            if (length != 0) {
                TW_ERROR(kComponent, "expect length 0, but we've got %u\n", static_cast<unsigned>(length));
                return ERR_STREAM;
            }
            x.clear();
            TRACE("%snull", Indent());
            return ERR_OK;
        }
        case TAG_INTEGER: {
            uint64_t value = 0;
            ret = Recv(ch, value);
            if (ret == ERR_OK) x = value;
            return ret;
        }
        case TAG_STRING: {
            ustring value;
            ret = Recv(ch, value);
            if (ret == ERR_OK) x = value;
            return ret;
        }
        case TAG_BINARY:
            // The bytes go to the path already set in x's binary when there is one, otherwise to a
            // fresh temporary file.
            return Recv(ch, x.asBinary());
        case TAG_ARRAY:
            ret = EnterContainer();
            if (ret < 0) return ret;
            ret = Recv(ch, x.asArray());
            if (ret == ERR_OK) --recv_depth;
            return ret;
        case TAG_MAP:
            ret = EnterContainer();
            if (ret < 0) return ret;
            ret = Recv(ch, x.asMap());
            if (ret == ERR_OK) --recv_depth;
            return ret;
        default:
            TW_ERROR(kComponent, "PStream: unexpected tag %u\n", static_cast<unsigned>(tag));
            // Skip always returns ERR_STREAM, so an unknown tag ends the message.
            return Skip(ch, tag);
    }
}

int PStream::Skip(Channel&, uint8_t) {
    return ERR_STREAM;
}

// A width byte of up to 8, then that many bytes, high byte first; width 0 yields 0, and the bytes
// 01 2C yield 300.
int PStream::Recv(Channel& ch, uint64_t& value) {
    uint8_t n = 0;
    int ret = CountBytes(1);
    if (ret < 0) return ret;
    ret = ch.ReadByte(&n);
    if (ret < 0) return ChannelFailure(ret);
    if (n > 8) {
        TW_ERROR(kComponent, "PStream: integer of %u bytes is wider than 8 bytes\n", static_cast<unsigned>(n));
        return ERR_STREAM;
    }
    ret = CountBytes(n);
    if (ret < 0) return ret;
    unsigned char bytes[8];
    if (n > 0) {
        ret = ch.Read(reinterpret_cast<char*>(bytes), n);
        if (ret < 0) return ChannelFailure(ret);
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | bytes[i];
    value = v;
    TRACE("%s%llu", Indent(), static_cast<unsigned long long>(v));
    return ERR_OK;
}

int PStream::Recv(Channel& ch, ustring& value) {
    uint16_t k = 0;
    int ret = CountBytes(2);
    if (ret < 0) return ret;
    ret = ch.ReadInt16(&k);
    if (ret < 0) return ChannelFailure(ret);
    // Sums the lengths of every string in the message, map keys included.
    recv_text += k;
    if (recv_text > recv_limits.max_text_bytes) {
        TW_ERROR(kComponent, "PStream: more than %llu bytes of text in one message\n",
                 static_cast<unsigned long long>(recv_limits.max_text_bytes));
        limit_passed = true;
        return ERR_STREAM;
    }
    ret = CountBytes(k);
    if (ret < 0) return ret;
    char buf[kMaxStringLength];
    if (k > 0) {
        ret = ch.Read(buf, k);
        if (ret < 0) return ChannelFailure(ret);
    }
    // A ustring ends at its first zero byte, so a text that holds one
    // would arrive as its first part: "/ok\0/../x" as "/ok", another and
    // valid path. No sender can produce one; it is refused, not cut.
    if (const void* zero = memchr(buf, 0, k)) {
        TW_ERROR(kComponent, "PStream: a string of %u bytes holds a zero byte at byte %zu\n",
                 static_cast<unsigned>(k), static_cast<size_t>(static_cast<const char*>(zero) - buf));
        return ERR_STREAM;
    }
    value.assign(buf, k);
    TRACE("%s\"%s\"", Indent(), value.c_str());
    return ERR_OK;
}

int PStream::Recv(Channel& ch, PObject::vector& value) {
    TRACE("%s[", Indent());
    ++indent;
    for (;;) {
        uint8_t tag = 0;
        int ret = RecvTag(ch, tag);
        if (ret < 0) return ret;
        if (tag == TAG_END) break;
        value.emplace_back();
        ret = RecvDispatch(ch, tag, value.back());
        if (ret < 0) return ret;
    }
    --indent;
    TRACE("%s]", Indent());
    return ERR_OK;
}

int PStream::Recv(Channel& ch, PObject::map& value) {
    TRACE("%s{", Indent());
    ++indent;
    for (;;) {
        uint8_t tag = 0;
        int ret = RecvTag(ch, tag);
        if (ret < 0) return ret;
        if (tag == TAG_END) break;
        if (tag != TAG_STRING) {
            TW_ERROR(kComponent, "PStream: expect string, but get tag %u\n", static_cast<unsigned>(tag));
            return ERR_STREAM;
        }
        ustring key;
        ret = Recv(ch, key);
        if (ret < 0) return ret;
        PushKey(key);
        ret = RecvObject(ch, value[key]);
        if (ret < 0) return ret;  // the key stays on the history for the error report
        PopKey();
    }
    --indent;
    TRACE("%s}", Indent());
    return ERR_OK;
}

namespace {

// Opens the file a binary is received into, positioned for appending at
// `offset`: a fresh file at 0, the file as it is when the offset is its
// recorded length, otherwise the file cut back to `offset`.
FILE* OpenForReceive(const ustring& path, uint64_t offset, uint64_t length) {
    // Offset 0 starts over with a new or emptied file.
    if (offset == 0) return xfopen(path, "wb");
    // When the offset equals the recorded length, the file already holds exactly the bytes
    // received so far. Otherwise it is cut back: with offset 4096 and length 6000, it is truncated
    // to 4096 so that new bytes follow byte 4096.
    if (offset != length) {
        // Opened without O_CREAT, so a resume into a missing file fails here.
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            TW_ERROR(kComponent, "CreateFile: Error code %d\n", errno);
            return nullptr;
        }
        if (ftruncate(fd, static_cast<off_t>(offset)) != 0) {
            TW_ERROR(kComponent, "SetEndOfFile: Error code %d\n", errno);
            close(fd);
            return nullptr;
        }
        close(fd);
    }
    return xfopen(path, "ab");
}

}  // namespace

int PStream::Recv(Channel& ch, PObject::binary_type& value) {
    uint64_t length = 0;
    int ret = CountBytes(8);
    if (ret < 0) return ret;
    ret = ch.ReadInt64(&length);
    if (ret < 0) return ChannelFailure(ret);

    // With no preset path, the body goes to a new temporary file under recv_path and counts from
    // zero.
    if (value.path.empty()) {
        if (recv_path.empty()) {
            TW_ERROR(kComponent, "PStream: a binary of %llu bytes arrived with no file and no receive location\n",
                     static_cast<unsigned long long>(length));
            return ERR_STREAM;
        }
        value.path = TmpNameGen::getInstance().getTmpPath(recv_path);
        value.offset = 0;
        value.length = 0;
        if (value.path.empty()) return ERR_SYS;
    } else {
        TW_DEBUG(kComponent, "store binary to %s, offset %llu\n", value.path.c_str(),
                 static_cast<unsigned long long>(value.offset));
    }

    // The offset at the start, before any bytes are added.
    const uint64_t start = value.offset;
    uint64_t written = 0;
    ret = ERR_OK;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kPieceSize]);
    FILE* fp = nullptr;
    if (!buf) {
        TW_ERROR(kComponent, "malloc error\n");
        ret = ERR_SYS;
    } else {
        fp = OpenForReceive(value.path, value.offset, value.length);
        if (fp == nullptr) ret = ERR_SYS;
    }

    if (fp != nullptr) {
        // Pieces go straight to the file, so that a failure leaves exactly
        // the bytes counted in `written` on disk.
        if (body_observer != nullptr) body_observer->BodyBegins(value.path, value.offset, length);
        setvbuf(fp, nullptr, _IONBF, 0);
        UpdateStatus(0, length);
        const int64_t saved_deadline = ch.Deadline();
        const int64_t body_start = Channel::SteadyMs();
        while (written < length) {
            uint64_t owed = length - written;
            size_t want = owed < kPieceSize ? static_cast<size_t>(owed) : kPieceSize;
            size_t got = 0;
            DeadlineForPiece(ch, saved_deadline);
            // The read reports in `got` the bytes that arrived, even when it fails.
            int read_ret = ch.Read(buf.get(), want, got);
            // Whatever arrived before a failure is stored as well, so that a
            // resumed transfer starts right after it.
            size_t stored = got > 0 ? fwrite(buf.get(), 1, got, fp) : 0;
            if (body_observer != nullptr && stored > 0) {
                body_observer->BodyBytes(reinterpret_cast<const uint8_t*>(buf.get()), stored);
            }
            written += stored;
            // A short write usually means the disk refused, and ENOSPC is reported as
            // ERR_DISKFULL.
            if (stored < got) {
                int err = errno;
                TW_ERROR(kComponent, "WriteFile: Error code %d\n", err);
                ret = err == ENOSPC ? ERR_DISKFULL : ERR_SYS;
                break;
            }
            UpdateStatus(written, length);
            // A read failure is checked only after its partial bytes were stored.
            if (read_ret < 0) {
                ret = ChannelFailure(read_ret);
                break;
            }
            if (written % kProgressStep == 0) {
                TW_INFO(kComponent, "receiving %s ... (%llu / %llu)\n", value.path.c_str(),
                        static_cast<unsigned long long>(written), static_cast<unsigned long long>(length));
            }
        }
        DeadlineAfterBody(ch, saved_deadline, body_start);
        // errno is captured right after fflush because fclose may change it; flush and close
        // errors count only when nothing failed before.
        bool flushed = fflush(fp) == 0;
        int err = errno;
        if (fclose(fp) != 0 && flushed) {
            flushed = false;
            err = errno;
        }
        if (!flushed && ret == ERR_OK) {
            TW_ERROR(kComponent, "FlushFileBuffers: Error code %d\n", err);
            ret = err == ENOSPC ? ERR_DISKFULL : ERR_SYS;
        }
        // The observer is told of success only when every announced byte was written.
        if (body_observer != nullptr) body_observer->BodyEnds(ret == ERR_OK && written == length);
    }

    // Offset and length both become the end of the stored bytes; for example, starting at 4096
    // with 1000 bytes written before a failure, both become 5096, so a retry with these values
    // appends at 5096 without truncating. When the buffer or the file could not be had, both stay
    // at the starting offset.
    value.offset = start + written;
    value.length = start + written;
    TRACE("%sbinary has been stored at '%s' with length %llu", Indent(), value.path.c_str(),
          static_cast<unsigned long long>(value.length));
    return ret;
}

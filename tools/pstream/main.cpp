// tidewell-pstream: inspect and craft messages in the tagged binary
// encoding of control and server messages.
//
//   tidewell-pstream decode   values on standard input, one JSON line each
//   tidewell-pstream encode   one JSON value on standard input, its encoding
//                             on standard output
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "base/version.h"
#include "fd_bridge.h"
#include "json_convert.h"
#include "net/channel.h"
#include "stream/pstream.h"

namespace {

// Shown on stdout for --help and -h, and on stderr with exit 2 for any other command line.
const char* const kUsage =
    "usage: tidewell-pstream decode < MESSAGES\n"
    "       tidewell-pstream encode < JSON > MESSAGE\n"
    "       tidewell-pstream --help | --version\n"
    "decode prints every value on standard input as one line of JSON (binaries as {\"binary\": LENGTH});\n"
    "encode writes the encoding of the one JSON value on standard input.\n";

// A channel that can tell, between two values, whether its input has ended.
class InputChannel : public Channel {
public:
    // AtEnd returns false at once if r_size shows bytes already buffered. Otherwise it blocks in
    // poll with no timeout, then peeks one byte with MSG_PEEK so the byte stays for Recv. A
    // zero-length read means end; EAGAIN and EINTR loop back to poll, and any other error is taken
    // as end.
    bool AtEnd() {
        if (r_size > 0) return false;
        SOCKET fd = m_ops.get_fd(m_ops.context);
        char c;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return true;
            ssize_t n = recv(fd, &c, 1, MSG_PEEK);
            if (n > 0) return false;
            if (n == 0) return true;
            if (errno != EAGAIN && errno != EINTR) return true;
        }
    }
};

// A scratch folder for the files that received binaries land in.
class ScratchDir {
public:
    ScratchDir() {
        std::error_code ec;
        // If temp_directory_path fails, it yields an empty path, so the pattern becomes relative
        // to the current directory. mkdtemp fills in the XXXXXX in place inside the string's
        // buffer.
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "tidewell-pstream-XXXXXX").string();
        // On failure path_ stays empty, which Decode checks before it reads anything.
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchDir() { Remove(); }
    // Clearing path_ makes a later call, or the destructor after an explicit Remove, do nothing.
    // Errors from remove_all are ignored.
    void Remove() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
        path_.clear();
    }
    const std::string& path() const { return path_; }
    void Empty() {
        std::error_code ec;
        for (auto& entry : std::filesystem::directory_iterator(path_, ec)) std::filesystem::remove(entry, ec);
    }

private:
    std::string path_;
};

int Decode() {
    ScratchDir scratch;
    if (scratch.path().empty()) {
        std::fprintf(stderr, "tidewell-pstream: cannot create a scratch folder: %s\n", std::strerror(errno));
        return 1;
    }
    // The channel is opened on the bridge's socket, not on standard input itself.
    FdBridge input(STDIN_FILENO, FdBridge::kFromFd);
    if (!input.ok()) {
        std::fprintf(stderr, "tidewell-pstream: socketpair: %s\n", std::strerror(errno));
        return 1;
    }
    InputChannel ch;
    ch.SetTimeout(0);  // standard input may be slow; it ends when it ends
    if (ch.Open(input.TakeSocket(), true) != 0) {
        std::fprintf(stderr, "tidewell-pstream: cannot open the input channel\n");
        return 1;
    }
    int status = 0;
    // index counts the values read so far, and messages print index + 1, so the first value is
    // "value 1".
    for (size_t index = 0; !ch.AtEnd(); ++index) {
        // A new PStream and PObject are made for each value, and the receive location is set again
        // on each new stream.
        PStream stream;
        stream.SetDefaultRecvLocation(ustring(scratch.path()));
        PObject value;
        int ret = stream.Recv(ch, value);
        // The folder is emptied after every Recv, whether it succeeded or failed, so files from
        // binaries never build up across values. The output shows binaries only by length.
        scratch.Empty();
        // ERR_IO is reported as the input ending inside a value, because AtEnd had just seen data
        // waiting.
        if (ret == PStream::ERR_IO) {
            std::fprintf(stderr, "tidewell-pstream: the input ends inside value %zu\n", index + 1);
            status = 1;
            break;
        }
        if (ret != 0) {
            std::fprintf(stderr, "tidewell-pstream: malformed input in value %zu (result %d)\n", index + 1, ret);
            status = 1;
            break;
        }
        // dump(-1) prints one line with no indentation. The replace handler substitutes invalid
        // UTF-8 in strings instead of throwing.
        std::cout << PObjectToJson(value).dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    }
    std::cout.flush();
    if (!std::cout) {
        std::fprintf(stderr, "tidewell-pstream: cannot write to standard output\n");
        status = 1;
    }
    if (status != 0) {
        // The input copy may still be waiting on a terminal or an endless
        // pipe, so the process ends without waiting for it.
        scratch.Remove();
        std::fflush(stderr);
        // _Exit skips destructors and atexit handlers, which is why the scratch folder is removed
        // and stderr flushed by hand; stdout was already flushed above.
        std::_Exit(status);
    }
    // The channel is closed before Finish, and a false result from Finish is reported as a failure
    // to read standard input.
    ch.Close();
    if (!input.Finish()) {
        std::fprintf(stderr, "tidewell-pstream: cannot read standard input: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

int Encode() {
    Json json;
    try {
        // The whole of standard input must be one JSON value, so empty input or text after the
        // value throws parse_error.
        json = Json::parse(std::cin);
    } catch (const Json::parse_error& e) {
        std::fprintf(stderr, "tidewell-pstream: malformed JSON: %s\n", e.what());
        return 1;
    }
    PObject value;
    std::string error;
    if (!JsonToPObject(json, value, error)) {
        std::fprintf(stderr, "tidewell-pstream: cannot encode: %s\n", error.c_str());
        return 1;
    }

    // This is the same bridge as in Decode, in the other direction, so the encoded bytes reach
    // standard output through its socket.
    FdBridge output(STDOUT_FILENO, FdBridge::kToFd);
    if (!output.ok()) {
        std::fprintf(stderr, "tidewell-pstream: socketpair: %s\n", std::strerror(errno));
        return 1;
    }
    Channel ch;
    if (ch.Open(output.TakeSocket(), true) != 0) {
        std::fprintf(stderr, "tidewell-pstream: cannot open the output channel\n");
        return 1;
    }
    PStream stream;
    int ret = stream.Send(ch, value);
    // Close and Finish both run before ret is checked, so the bridge is finished on every path. A
    // send error is reported ahead of a write error.
    ch.Close();
    bool written = output.Finish();
    if (ret != 0) {
        std::fprintf(stderr, "tidewell-pstream: cannot encode the value (result %d)\n", ret);
        return 1;
    }
    if (!written) {
        std::fprintf(stderr, "tidewell-pstream: cannot write to standard output\n");
        return 1;
    }
    return 0;
}

}  // namespace

// Exactly one argument is accepted. Anything else prints the usage text on stderr and returns 2.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "decode") == 0) return Decode();
    if (argc == 2 && std::strcmp(argv[1], "encode") == 0) return Encode();
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tidewell-pstream %s\n", TIDEWELL_VERSION);
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}

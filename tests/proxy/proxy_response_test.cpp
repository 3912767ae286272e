// Reading a proxy's answer from a real socket: status line, header lines and
// their limits, the body rules, and where the reader leaves the stream.
#include "proxy/proxy_response.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "proxy/proxy_client.h"
#include "proxy/proxy_io.h"

namespace {

// Feeds `text` into a socket pair, closes the writing end, reads one answer
// from the other end; `rest` receives what the reader left on the stream.
int ReadFrom(const std::string& text, ProxyHttpResponse& response, std::string* rest = nullptr) {
    // The writer runs on its own thread so that ReadProxyResponse can drain the socket while bytes
    // are still arriving. Writing everything first on this thread could block once the socket
    // buffer fills. For example, HeaderLimits sends about 70 KB in its ten 7000-byte lines.
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread writer([&] {
        size_t at = 0;
        while (at < text.size()) {
            // With MSG_NOSIGNAL, a peer that is gone makes send return an error instead of raising
            // SIGPIPE, and the n <= 0 check below then ends the loop.
            ssize_t n = send(fds[1], text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        // Shutting down only the write side gives the reader end-of-stream right after the text.
        // Cases that lack the blank line or the end of a body then fail at once instead of
        // waiting. fds[1] is still closed at the end.
        shutdown(fds[1], SHUT_WR);
    });
    int ret = ReadProxyResponse(fds[0], response);
    writer.join();
    if (rest) {
        rest->clear();
        char buf[4096];
        ssize_t n;
        while ((n = recv(fds[0], buf, sizeof buf, MSG_DONTWAIT)) > 0) rest->append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    close(fds[1]);
    return ret;
}

class ProxyResponseTest : public ::testing::Test {
protected:
    // Short waits keep the failing cases quick: SilentPeerEndsAfterTheWaitLimit times these as
    // five waits of 200 ms.
    void SetUp() override { ProxySetWaitLimits({200, 5}); }
    // A value-initialised limit set is handed back after each test, so the short waits do not
    // carry over.
    void TearDown() override { ProxySetWaitLimits({}); }
};

// A 200 never has a body, so its length is ignored and the tunnel bytes stay unread. A 407 with
// Content-Length consumes exactly that many bytes. A typed body with no length runs to the next
// blank line. With neither header there is no body. In the last case the body "x\r\r\n\r\n" holds
// a stray CR, yet the body still ends at the first full CRLF CRLF and leaves "NEXT".
TEST_F(ProxyResponseTest, BodyRulesAndWhereTheStreamIsLeft) {
    struct Case {
        const char* name;
        std::string text;
        int status;
        std::string rest;
    } cases[] = {
        {"200 leaves the tunnel's first bytes", "HTTP/1.1 200 Connection established\r\n\r\nTUNNEL", 200, "TUNNEL"},
        // A 200 has no body, whatever its headers say.
        {"200 with a Content-Type", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nTUNNEL", 200, "TUNNEL"},
        {"200 with a length", "HTTP/1.1 200 Fine by me\r\nContent-Length: 3\r\n\r\nTUNNEL", 200, "TUNNEL"},
        {"407 with a length", "HTTP/1.1 407 Auth\r\nContent-Length: 5\r\n\r\nabcdeNEXT", 407, "NEXT"},
        {"407 with length 0", "HTTP/1.1 407 Auth\r\nContent-Length: 0\r\nContent-Type: a/b\r\n\r\nNEXT", 407,
         "NEXT"},
        {"407 with a type and no length", "HTTP/1.1 407 Auth\r\nContent-Type: text/html\r\n\r\n<p>\r\n\r\nNEXT", 407,
         "NEXT"},
        {"407 with neither", "HTTP/1.1 407 Auth\r\nX-A: b\r\n\r\nNEXT", 407, "NEXT"},
        // Header names are compared exactly: this length is not recognised.
        {"lower-case length", "HTTP/1.1 407 Auth\r\ncontent-length: 5\r\n\r\nabcdeNEXT", 407, "abcdeNEXT"},
        {"a body across the marker's halves", "HTTP/1.1 502 Bad\r\nContent-Type: t\r\n\r\nx\r\r\n\r\nNEXT", 502,
         "NEXT"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh response, so headers and status cannot leak from one case into
        // the next.
        ProxyHttpResponse response;
        std::string rest;
        EXPECT_EQ(ReadFrom(c.text, response, &rest), 0) << c.name;
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(rest, c.rest) << c.name;
    }
}

// The version must be "HTTP/" followed by digit, dot, digit: "HTTP/2.0" passes, while "HTTP/11"
// and "SMTP" fail. The reason text may be missing, and a code too large for an int fails.
TEST_F(ProxyResponseTest, StatusLines) {
    struct Case {
        const char* line;
        int result;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 Connection established", 0, 200},
        {"HTTP/1.0 407 Proxy Authentication Required", 0, 407},
        {"HTTP/1.1 200", 0, 200},
        {"HTTP/1.1 502 ", 0, 502},
        {"HTTP/2.0 200 x", 0, 200},
        {"HTTP/1.1 abc", PROXY_ERR_FAIL, 0},
        {"HTTP/11 200 x", PROXY_ERR_FAIL, 0},
        {"SMTP/1.1 200 x", PROXY_ERR_FAIL, 0},
        {"HTTP/1.1 9999999999 x", PROXY_ERR_FAIL, 0},
        {"", PROXY_ERR_FAIL, 0},
    };
    for (const Case& c : cases) {
        int status = 0;
        EXPECT_EQ(CORVProxyGetHttpResponseCode(c.line, &status), c.result) << c.line;
        if (c.result == 0) {
            EXPECT_EQ(status, c.status) << c.line;
        }
    }
    ProxyHttpResponse response;
    // A non-HTTP first line, a status line over its buffer, end-of-stream before the blank line
    // and an empty stream each make the whole read fail.
    EXPECT_EQ(ReadFrom("220 mail.example ESMTP\r\n\r\n", response), PROXY_ERR_FAIL);
    EXPECT_EQ(ReadFrom("HTTP/1.1 " + std::string(1100, '2') + "\r\n\r\n", response), PROXY_ERR_FAIL)
        << "a status line over its buffer";
    EXPECT_EQ(ReadFrom("HTTP/1.1 200 OK\r\nVia: x\r\n", response), PROXY_ERR_FAIL) << "closed before the blank line";
    EXPECT_EQ(ReadFrom("", response), PROXY_ERR_FAIL);
}

// Trailing blanks and tabs are cut from values, and no space is needed after the colon. A line
// with no colon, an empty key or an empty value is dropped. A bare LF also ends a line. A line of
// only blanks ends the headers, so Not-A-Header is never read.
TEST_F(ProxyResponseTest, HeaderLinesAreSplitAndOddOnesSkipped) {
    ProxyHttpResponse response;
    ASSERT_EQ(ReadFrom("HTTP/1.1 407 x\r\n"
                       "Proxy-Authenticate: NTLM  \t\r\n"
                       "no colon here\r\n"
                       ": empty key\r\n"
                       "Ends-At-Colon:\r\n"
                       "Only-Blanks:   \r\n"
                       "Proxy-Authenticate:Basic realm=\"a b\"\r\n"
                       "X-Dup: 1\r\n"
                       "X-Dup: 2\n"
                       "   \t\r\n"  // blanks only: the empty line that ends the headers
                       "Not-A-Header: x\r\n\r\n",
                       response),
              0);
    // Four headers remain: the two Proxy-Authenticate lines and the two X-Dup lines.
    ASSERT_EQ(response.headers.size(), 4u);
    EXPECT_EQ(response.headers[0].key, "Proxy-Authenticate");
    EXPECT_EQ(response.headers[0].value, "NTLM");
    EXPECT_EQ(response.headers[1].value, "Basic realm=\"a b\"");
    // Find returns the first match, "1" rather than "2", and compares names case-sensitively.
    ASSERT_NE(response.Find("X-Dup"), nullptr);
    EXPECT_EQ(*response.Find("X-Dup"), "1");
    EXPECT_EQ(response.Find("x-dup"), nullptr);
}

TEST_F(ProxyResponseTest, HeaderLimits) {
    auto lines = [](int n, size_t len) {
        std::string text = "HTTP/1.1 407 x\r\n";
        // Each line is "X-<i>: " plus len bytes plus CRLF. With len 7000, nine lines come to about
        // 63,063 bytes, under 64 KiB, while ten come to about 70,070, over it. A single 9007-byte
        // line passes neither limit.
        for (int i = 0; i < n; ++i) text += "X-" + std::to_string(i) + ": " + std::string(len, 'v') + "\r\n";
        return text + "\r\n";
    };
    ProxyHttpResponse response;
    EXPECT_EQ(ReadFrom(lines(100, 10), response), 0);
    EXPECT_EQ(ReadFrom(lines(101, 10), response), PROXY_ERR_FAIL) << "more than 100 lines";
    EXPECT_EQ(ReadFrom(lines(9, 7000), response), 0);
    EXPECT_EQ(ReadFrom(lines(10, 7000), response), PROXY_ERR_FAIL) << "more than 64 KiB";
    EXPECT_EQ(ReadFrom(lines(1, 9000), response), PROXY_ERR_FAIL) << "a line over its buffer";
}

TEST_F(ProxyResponseTest, BadLengthsAndOversizedBodiesAreRefused) {
    ProxyHttpResponse response;
    // The length must be all digits: a suffix or a sign fails, and 2,000,000 is over the body
    // limit. A stream that ends before the declared length, or before a typed body's blank line,
    // fails too.
    EXPECT_EQ(ReadFrom("HTTP/1.1 407 x\r\nContent-Length: 12abc\r\n\r\n", response), PROXY_ERR_FAIL);
    EXPECT_EQ(ReadFrom("HTTP/1.1 407 x\r\nContent-Length: -5\r\n\r\n", response), PROXY_ERR_FAIL);
    EXPECT_EQ(ReadFrom("HTTP/1.1 407 x\r\nContent-Length: 2000000\r\n\r\n", response), PROXY_ERR_FAIL);
    EXPECT_EQ(ReadFrom("HTTP/1.1 407 x\r\nContent-Length: 10\r\n\r\nshort", response), PROXY_ERR_FAIL);
    EXPECT_EQ(ReadFrom("HTTP/1.1 407 x\r\nContent-Type: t\r\n\r\nno end", response), PROXY_ERR_FAIL);
}

// HTTP/1.1 keeps the connection unless a "close" token appears in Connection or Proxy-Connection.
// The names and values are matched here regardless of case, and the token may sit in a list.
// HTTP/1.0 closes unless Keep-Alive is sent.
TEST_F(ProxyResponseTest, KeepAlive) {
    struct Case {
        const char* text;
        bool keeps;
    } cases[] = {
        {"HTTP/1.1 407 x\r\n\r\n", true},
        {"HTTP/1.1 407 x\r\nConnection: close\r\n\r\n", false},
        {"HTTP/1.1 407 x\r\nProxy-Connection: Close\r\n\r\n", false},
        {"HTTP/1.1 407 x\r\nconnection: keep-alive, close\r\n\r\n", false},
        {"HTTP/1.0 407 x\r\n\r\n", false},
        {"HTTP/1.0 407 x\r\nProxy-Connection: Keep-Alive\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        ProxyHttpResponse response;
        ASSERT_EQ(ReadFrom(c.text, response), 0) << c.text;
        EXPECT_EQ(response.KeepsAlive(), c.keeps) << c.text;
    }
}

TEST_F(ProxyResponseTest, SilentPeerEndsAfterTheWaitLimit) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The 17 bytes fit in the socket buffer, so a blocking send returns at once. The peer then
    // stays silent without closing.
    ASSERT_EQ(send(fds[1], "HTTP/1.1 200 OK\r\n", 17, 0), 17);
    ProxyHttpResponse response;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadProxyResponse(fds[0], response), PROXY_ERR_FAIL);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Five waits of 200 ms make 1.0 s, and 0.9 leaves room for timer granularity.
    EXPECT_GE(elapsed, 0.9);  // 5 waits of 200 ms
    EXPECT_LT(elapsed, 5.0);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

// The hand-written head of in-memory answers against what Beast's serializer
// writes for the same answer, the security headers applied as before.

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include "local_api/http/response_head.hpp"
#include "local_api/http/security_headers.hpp"

namespace {

using namespace tovi::api;
namespace http = boost::beast::http;

// As the server wrote heads with Beast: streams chunked and without a
// keep-alive choice, other answers with one and their length.
std::string beast_head(HttpResponse answer, unsigned version, bool keep_alive, HeadFraming framing) {
  // The copy taken by value gets the security headers here, so append_response_head receives the
  // handler's own headers and must add the same ones itself for the heads to match.
  local_api_security_headers(answer);
  // The numeric status is cast straight into Beast's enum, so codes Beast has no name for, such as
  // 299, still reach its serializer.
  http::response<http::empty_body> res{static_cast<http::status>(answer.status), version};
  // insert rather than set keeps every repeated name as its own field; the "repeated names kept
  // together" case depends on the order Beast gives such fields.
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  // Streams are marked chunked and get no keep-alive choice. Other answers set Connection from
  // keep_alive, and only Length framing adds a length taken from the body, for example 7 for
  // {"a":1}.
  if (framing == HeadFraming::Chunked) {
    res.chunked(true);
  } else {
    res.keep_alive(keep_alive);
    if (framing == HeadFraming::Length) res.content_length(answer.body.size());
  }
  http::response_serializer<http::empty_body> sr{res};
  // split(true) makes the serializer stop once the header is written, so the loop below collects
  // the head and nothing more.
  sr.split(true);
  std::string out;
  boost::system::error_code ec;
  // Each pass copies the next buffers and consumes exactly their size. Without consume the
  // serializer would never advance, and is_header_done would never turn true.
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// One comparison per row; name tags each failure so a row can be found in the output.
struct Case {
  const char* name;
  std::uint16_t status;
  Headers headers;
  std::string body;
  unsigned version;
  bool keep_alive;
  HeadFraming framing;
};

// Every row is written twice from the same answer, once by append_response_head and once by Beast,
// and the two heads must match byte for byte.
TEST(ResponseHead, WritesWhatBeastWrites) {
  const Case cases[] = {
      {"empty 204, kept alive", 204, {}, "", 11, true, HeadFraming::None},
      {"json, closing", 200, {{"content-type", "application/json"}}, R"({"a":1})", 11, false, HeadFraming::Length},
      {"HTTP/1.0 kept alive", 200, {{"content-type", "text/plain"}}, "hi", 10, true, HeadFraming::Length},
      {"HTTP/1.0 closing", 404, {}, "", 10, false, HeadFraming::Length},
      {"repeated names kept together",
       405,
       {{"allow", "GET"}, {"x-a", "1"}, {"Allow", "PUT"}, {"x-b", "2"}, {"ALLOW", "HEAD"}},
       "",
       11,
       true,
       HeadFraming::Length},
      {"security headers of the handler replaced",
       200,
       {{"Cache-Control", "no-cache"}, {"content-type", "application/json"}, {"PRAGMA", "x"}},
       "data",
       11,
       true,
       HeadFraming::Length},
      {"values trimmed", 200, {{"content-disposition", " \tattachment; filename=\"a b\"\t "}}, "x", 11, true,
       HeadFraming::Length},
      {"an empty value", 200, {{"x-empty", ""}}, "", 11, true, HeadFraming::Length},
      {"a status without a reason phrase", 299, {}, "", 11, true, HeadFraming::Length},
      {"a status under 200", 101, {}, "", 11, true, HeadFraming::None},
      {"an event stream", 200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}, "", 11, true,
       HeadFraming::Chunked},
      {"an HTTP/1.0 event stream", 200, {{"content-type", "text/event-stream"}}, "", 10, false,
       HeadFraming::Chunked},
  };
  for (const auto& c : cases) {
    HttpResponse answer;
    answer.status = c.status;
    answer.headers = c.headers;
    answer.body = c.body;
    std::string ours;
    // ASSERT ends the test on a refused head, so no empty string is compared against Beast's
    // output.
    ASSERT_TRUE(append_response_head(ours, answer, c.version, c.keep_alive, c.framing)) << c.name;
    EXPECT_EQ(ours, beast_head(answer, c.version, c.keep_alive, c.framing)) << c.name;
  }
}

// A handler that sets one of these framing headers itself gets its head refused. The preset "kept"
// shows that a refusal appends nothing. The names come in mixed case, so the check must ignore
// case.
TEST(ResponseHead, LeavesHeadersTheSerializerManagesToBeast) {
  for (const char* name : {"Connection", "content-length", "Transfer-Encoding"}) {
    HttpResponse answer;
    answer.headers = {{"content-type", "text/plain"}, {name, "x"}};
    std::string out = "kept";
    EXPECT_FALSE(append_response_head(out, answer, 11, true, HeadFraming::Length)) << name;
    EXPECT_EQ(out, "kept") << name;
  }
}

}  // namespace

/*
 * These tests run the real server over a UI directory and check what it sends for file requests.
 * Existing files come back with their content type and page headers. Unknown page paths fall back
 * to index.html, or get 404 when that file does not exist. Paths that reach past the directory are
 * never answered with the files beside it. This holds for dots, encoded separators, symlinks and
 * NUL bytes. percent_decode is also tested on its own.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "local_api/http/static_files.hpp"
#include "support/test_server.hpp"

namespace {

using namespace tovi::test;
namespace fs = std::filesystem;

// ui/ holds the interface; secret.txt sits next to it and must never be served.
struct UiLayout {
  TempDir dir;
  // ui is declared after dir, so dir is already built when this initializer runs.
  fs::path ui = dir / "ui";
  UiLayout() {
    write_file(ui / "index.html", "<html>index</html>");
    write_file(ui / "app.js", "console.log(1)");
    write_file(ui / "assets" / "style.css", "body{}");
    write_file(ui / "docs" / "index.html", "docs");
    write_file(dir / "secret.txt", "secret");
    // "ui-evil" starts with the same letters as "ui", so a plain string-prefix check on paths
    // would wrongly accept it.
    write_file(dir / "ui-evil" / "x.txt", "evil");
    // Both links point outside ui: "up" to its parent directory, "link.txt" to secret.txt.
    fs::create_directory_symlink(dir.path(), ui / "up");
    fs::create_symlink(dir / "secret.txt", ui / "link.txt");
  }
};

TEST(StaticFiles, ServesFilesAndFallsBackToIndex) {
  UiLayout layout;
  TestServer server({.setup_ui_dir = layout.ui});
  auto client = server.client();
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  // A query string is dropped ("?v=3"). A directory path serves its own index.html. Unmatched
  // paths fall back to the root index, even under /api/. %61 decodes to 'a'.
  const Case cases[] = {
      {"/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets/style.css?v=3", "body{}", "text/css; charset=utf-8"},
      {"/", "<html>index</html>", "text/html; charset=utf-8"},
      {"/docs/", "docs", "text/html; charset=utf-8"},
      {"/setup/gateways", "<html>index</html>", "text/html; charset=utf-8"},
      {"/api/v1/install/progress/", "<html>index</html>", "text/html; charset=utf-8"},
      {"/%61pp.js", "console.log(1)", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = client.get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    // Each file answer carries no-store and the page policy, whichever row produced it.
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("origin-agent-cluster"), "?1");
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'");
  }
  // API answers are JSON, not pages: they carry no policy.
  EXPECT_FALSE(client.get("/api/v1/device/status").header("content-security-policy").has_value());
  // Routes still win over files.
  EXPECT_EQ(client.get("/healthz").status, 204);
  // A file path still answers only GET, so POST gets 405 instead of the index.
  auto post = client.request("POST", "/app.js");
  EXPECT_EQ(post.status, 405);
}

TEST(StaticFiles, NeverServesAnythingOutsideTheDirectory) {
  UiLayout layout;
  TestServer server({.setup_ui_dir = layout.ui});
  auto client = server.client();
  for (const char* path :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/..%2fsecret.txt", "/assets/../../secret.txt",
        "/up/secret.txt", "/link.txt", "//etc/passwd", "/..%5csecret.txt", "/%00", "/../ui-evil/x.txt",
        "/%2e%2e%2fui-evil%2fx.txt"}) {
    auto r = client.get(path);
    EXPECT_NE(r.body, "secret") << path;
    EXPECT_NE(r.body, "evil") << path;
    // The fallback may answer 200, but then the body has to be the index and nothing else.
    if (r.status == 200) {
      EXPECT_EQ(r.body, "<html>index</html>") << path;
    }
  }
}

// Without ui/index.html there is no fallback, so an unknown path is 404 while an existing file is
// still served.
TEST(StaticFiles, WithoutIndexUnknownPathsAre404) {
  TempDir dir;
  write_file(dir / "ui" / "app.js", "x");
  TestServer server({.setup_ui_dir = dir / "ui"});
  auto client = server.client();
  EXPECT_EQ(client.get("/app.js").status, 200);
  EXPECT_EQ(client.get("/nope").status, 404);
}

TEST(StaticFiles, PercentDecoding) {
  using tovi::api::percent_decode;
  EXPECT_EQ(percent_decode("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode("%2e%2E"), "..");
  // A truncated escape, non-hex digits and an encoded NUL all make the result empty instead of a
  // decoded string.
  EXPECT_FALSE(percent_decode("%2"));
  EXPECT_FALSE(percent_decode("%zz"));
  EXPECT_FALSE(percent_decode("a%00b"));
}

}  // namespace

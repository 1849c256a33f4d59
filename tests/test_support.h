// Helpers shared by the core tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <cstdlib>
#include <ctime>
#include <utime.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/i18n/i18n.h"

namespace test {

// A problem of the engine as the command-line tool says it (in English).
inline std::string english(const trellin::Problem& problem) { return trellin::i18n::Translator("en").text(problem); }

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("trellin-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  operator std::string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Points APPDATA at a temporary folder for the life of a test.
class AppDataFixture : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("APPDATA", tmp.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("APPDATA"); }
  std::filesystem::path appdata() const { return tmp.path() / "trellin"; }
  TempDir tmp;
};

// Sets the modification (and access) time of `p` to noon of that local day.
inline void set_modified(const std::filesystem::path& p, int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day, t.tm_hour = 12, t.tm_isdst = -1;
  const utimbuf times{std::mktime(&t), std::mktime(&t)};
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A chain of folders below `top`, each named with 100 "d", longer than a
// path may be (each half is made apart and then moved under the other);
// `file` is put at every depth in `depths`. Removed whole when it goes.
class DeepChain {
 public:
  static constexpr int HALF = 30;  // 3,030 bytes of path: within PATH_MAX
  inline static const std::string PART = "/" + std::string(100, 'd');
  DeepChain(const std::filesystem::path& top, const std::vector<int>& depths, const std::string& file,
            const std::string& bytes)
      : top_(top.string()) {
    std::filesystem::create_directories(top_ + "/rest");
    std::string a = top_, b = top_ + "/rest";
    for (int i = 0; i < HALF; ++i) {
      a += PART, b += PART;
      ::mkdir(a.c_str(), 0755);
      ::mkdir(b.c_str(), 0755);
    }
    for (int depth : depths) {
      std::string at = depth <= HALF ? top_ : top_ + "/rest";
      for (int i = 0; i < (depth <= HALF ? depth : depth - HALF); ++i) at += PART;
      std::ofstream(at + "/" + file, std::ios::binary) << bytes;
    }
    bottom_ = a;
    EXPECT_EQ(::rename((top_ + "/rest" + PART).c_str(), (a + PART).c_str()), 0);
  }
  ~DeepChain() {
    ::rename((bottom_ + PART).c_str(), (top_ + "/rest" + PART).c_str());
    std::error_code ec;
    std::filesystem::remove_all(top_ + "/rest", ec);
    std::filesystem::remove_all(top_ + PART, ec);
  }

 private:
  std::string top_, bottom_;
};

}  // namespace test

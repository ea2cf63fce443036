// SPDX-License-Identifier: Apache-2.0
// property_get and property_set on a table that starts empty (no property file).
#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A value buffer with guard bytes behind its PROPERTY_VALUE_MAX bytes, so that a write past
// the buffer that property_get may use is seen.
class ValueBuffer {
 public:
  // Not zero, so a terminator found by terminated() can only come from property_get and not from
  // the fill.
  static constexpr char kFill = 0x5a;
  ValueBuffer() { std::memset(bytes_, kFill, sizeof bytes_); }
  char* data() { return bytes_; }
  // strnlen stops at PROPERTY_VALUE_MAX, so a missing terminator gives a text of full length
  // instead of a read into the guard bytes.
  std::string text() const { return std::string(bytes_, strnlen(bytes_, PROPERTY_VALUE_MAX)); }
  bool terminated() const { return std::memchr(bytes_, '\0', PROPERTY_VALUE_MAX) != nullptr; }
  bool guard_intact() const {
    for (std::size_t i = PROPERTY_VALUE_MAX; i < sizeof bytes_; ++i) {
      if (bytes_[i] != kFill) return false;
    }
    return true;
  }

 private:
  char bytes_[PROPERTY_VALUE_MAX + 32];
};

// Reads key into a fresh guarded buffer and checks that the call kept within the buffer.
std::string get(const char* key, const char* default_value, int* len_out = nullptr) {
  ValueBuffer buf;
  const int len = property_get(key, buf.data(), default_value);
  EXPECT_TRUE(buf.terminated());
  EXPECT_TRUE(buf.guard_intact()) << "property_get wrote past PROPERTY_VALUE_MAX bytes";
  // The length is compared with the text in the buffer, so a cut default has to report its cut
  // length: 91 for a default of 200 characters.
  EXPECT_EQ(len, static_cast<int>(buf.text().size())) << "result is not the copied length";
  if (len_out != nullptr) *len_out = len;
  return buf.text();
}

// The longest value that is stored whole: 91 characters and the terminator fill the buffer.
const std::string k91(91, 'v');

TEST(PropertyGet, DefaultStandsInForUnsetOrEmptyValue) {
  struct Case {
    const char* why;
    const char* key;
    const char* stored;  // nullptr: the key is never set
    const char* default_value;
    std::string want;
  };
  const std::string long_default(200, 'd');
  const Case cases[] = {
      {"unset key gives the default", "test.get.unset", nullptr, "fallback", "fallback"},
      {"unset key with a null default gives empty", "test.get.unset", nullptr, nullptr, ""},
      {"unset key with an empty default gives empty", "test.get.unset", nullptr, "", ""},
      {"empty value gives the default", "test.get.empty", "", "fallback", "fallback"},
      {"a stored value wins over the default", "test.get.stored", "x", "fallback", "x"},
      {"a default of 91 characters is kept whole", "test.get.unset", nullptr, k91.c_str(), k91},
      {"a longer default is cut at 91 characters", "test.get.unset", nullptr, long_default.c_str(),
       long_default.substr(0, 91)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A null stored value leaves the key untouched, while "" goes through property_set; both rows
    // must end at the default.
    if (c.stored != nullptr) {
      ASSERT_EQ(property_set(c.key, c.stored), 0);
    }
    // Starts at a number that is neither a length nor the -1 of a failed call.
    int len = -2;
    EXPECT_EQ(get(c.key, c.default_value, &len), c.want);
    EXPECT_EQ(len, static_cast<int>(c.want.size()));
  }
}

TEST(PropertyGet, NullArgumentsFailWithoutWritingPastTheBuffer) {
  EXPECT_EQ(property_get("test.null", nullptr, "fallback"), -1);

  // The buffer starts full of kFill, so an empty text proves that the failing call wrote a
  // terminator into the first byte.
  ValueBuffer buf;
  EXPECT_EQ(property_get(nullptr, buf.data(), "fallback"), -1);
  EXPECT_EQ(buf.text(), "") << "a null key must leave an empty, terminated value";
  EXPECT_TRUE(buf.guard_intact());
}

TEST(PropertySet, GetReturnsTheLastValueSet) {
  ASSERT_EQ(property_set("test.set.key", "a longer first value"), 0);
  EXPECT_EQ(get("test.set.key", "fallback"), "a longer first value");

  // The steps build on each other: two characters now replace twenty, so a leftover tail would
  // show in the text.
  ASSERT_EQ(property_set("test.set.key", "v2"), 0);
  EXPECT_EQ(get("test.set.key", "fallback"), "v2") << "a shorter value must not keep the tail";

  ASSERT_EQ(property_set("test.set.key", ""), 0);
  EXPECT_EQ(get("test.set.key", "fallback"), "fallback") << "setting empty must unset";

  ASSERT_EQ(property_set("test.set.key", k91.c_str()), 0);
  int len = 0;
  EXPECT_EQ(get("test.set.key", nullptr, &len), k91);
  EXPECT_EQ(len, 91);

  EXPECT_EQ(get("test.set.other", "fallback"), "fallback") << "keys must not share values";
}

TEST(PropertySet, RefusesWhatItCannotStoreAndKeepsTheOldValue) {
  struct Case {
    const char* why;
    const char* key;
    const char* value;
    int want;
  };
  // The prefix "test.k." has 7 characters, and 7 + 249 = 256, the longest key accepted; key257 is
  // the same key with one more character.
  const std::string key256 = "test.k." + std::string(249, 'k');
  const std::string key257 = key256 + "k";
  const std::string value92(92, 'v');
  const Case cases[] = {
      {"null key", nullptr, "v", -EINVAL},
      {"null value", "test.refuse", nullptr, -EINVAL},
      {"empty key", "", "v", -EINVAL},
      {"key holding '='", "test.a=b", "v", -EINVAL},
      {"key holding a newline", "test.a\nb", "v", -EINVAL},
      {"key holding a carriage return", "test.a\rb", "v", -EINVAL},
      {"key of 257 characters", key257.c_str(), "v", -ENAMETOOLONG},
      {"value of 92 characters", "test.refuse", value92.c_str(), -E2BIG},
      {"key of 256 characters is accepted", key256.c_str(), "long key", 0},
      {"value of 91 characters is accepted", "test.accept", k91.c_str(), 0},
  };
  // Stored before the loop, because two refused rows, the null value and the one of 92 characters,
  // aim at this key and must leave "before" in place.
  ASSERT_EQ(property_set("test.refuse", "before"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(property_set(c.key, c.value), c.want);
    // Only accepted rows are read back; refused ones may hold a null key or a null value.
    if (c.want == 0) {
      EXPECT_EQ(get(c.key, "unset"), c.value);
    }
  }
  EXPECT_EQ(get("test.refuse", "unset"), "before");
  // key256 was stored as "long key" in the loop, so a lookup that cut this key to 256 characters
  // would return that instead of "unset".
  EXPECT_EQ(get(key257.c_str(), "unset"), "unset");
  // "test.a" is what the keys with '=', newline and carriage return have in front of the refused
  // character.
  EXPECT_EQ(get("test.a", "unset"), "unset") << "a refused key must not be stored in part";
}

// Writers change one shared key among values of different lengths while readers read it;
// every read must be one whole value. Each writer also owns a key that only it writes, and must
// always read back what it wrote last.
TEST(PropertyTable, ConcurrentSetAndGetSeeWholeValues) {
  // The lengths 1, 91, 5 and 40 and the letters all differ, so a mix of two values, or a length
  // from one with the text of another, matches none of them.
  const std::vector<std::string> shared_values = {"a", k91, "three", std::string(40, 'm')};
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 2000;
  // Set before any thread starts; otherwise an early reader could get the empty default, which
  // would count as a bad read.
  ASSERT_EQ(property_set("test.shared", shared_values[0].c_str()), 0);

  std::atomic<int> bad_reads{0};
  std::atomic<int> bad_own_reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, w] {
      const std::string own_key = "test.own." + std::to_string(w);
      char buf[PROPERTY_VALUE_MAX];
      for (int i = 0; i < kRounds; ++i) {
        // In the same round each writer picks a different value: in round 2, writer 1 takes index
        // (2 + 1) % 4 = 3, the 40 characters.
        const std::string& v = shared_values[(i + w) % shared_values.size()];
        if (property_set("test.shared", v.c_str()) != 0) bad_reads++;
        // Unique in each round, such as "2:17" for writer 2 in round 17, so a stale value from an
        // earlier round is noticed.
        const std::string own = std::to_string(w) + ":" + std::to_string(i);
        if (property_set(own_key.c_str(), own.c_str()) != 0) bad_own_reads++;
        if (property_get(own_key.c_str(), buf, "") != static_cast<int>(own.size()) || own != buf) {
          bad_own_reads++;
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      char buf[PROPERTY_VALUE_MAX];
      for (int i = 0; i < kRounds; ++i) {
        const int len = property_get("test.shared", buf, "");
        bool whole = false;
        for (const std::string& v : shared_values) {
          // Length and text have to match the same entry; checked apart, a torn read could pass
          // with the length of one value and the text of another.
          whole = whole || (len == static_cast<int>(v.size()) && v == buf);
        }
        if (!whole) bad_reads++;
      }
    });
  }
  // The counters are final only after every thread has been joined, so they are checked after
  // this.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad_reads.load(), 0) << "a reader saw a torn or failed value of the shared key";
  EXPECT_EQ(bad_own_reads.load(), 0) << "a writer did not read back its own last value";
}

}  // namespace

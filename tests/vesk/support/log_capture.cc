// SPDX-License-Identifier: Apache-2.0
#include "log_capture.h"

#include <android/log.h>

// liblog's logger hook comes in two forms, chosen here and nowhere else. Android 11 and later
// (API level 30) pass one record with the message in it; Debian's liblog 29 passes a record
// and the message apart; Android 10 has no hook at all. A host build compiles this file a
// second time with VESK_LOG_HOOK_API30 against log_api30/android/log.h, a declaration of the
// released form, so that the device's form is type-checked here too.
#if defined(__ANDROID__) || defined(VESK_LOG_HOOK_API30)
#define VESK_LOG_HOOK_RELEASED 1
#if defined(__ANDROID_API__) && __ANDROID_API__ < 30
#error "the log capture needs __android_log_set_logger, which API level 30 introduced"
#endif
#else
#define VESK_LOG_HOOK_RELEASED 0
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testing_support {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<LogLine>* g_lines = nullptr;

void record(int priority, const char* tag, const char* message) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_lines == nullptr) return;
  g_lines->push_back({priority, tag != nullptr ? tag : "", message != nullptr ? message : ""});
  g_cv.notify_all();
}

#if VESK_LOG_HOOK_RELEASED
void capture(const struct __android_log_message* m) { record(m->priority, m->tag, m->message); }
#else
void capture(const struct __android_logger_data* data, const char* message) {
  record(data->priority, data->tag, message);
}
#endif

}  // namespace

LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    delete g_lines;
    g_lines = new std::vector<LogLine>();
  }
  // liblog holds its own lock while it calls the logger, so ours is never held around it.
  __android_log_set_logger(capture);
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(g_mu);
  delete g_lines;
  g_lines = nullptr;
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_mu);
  return *g_lines;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (const LogLine& l : lines()) out.push_back(l.text);
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines->clear();
}

int LogCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(g_mu);
  return static_cast<int>(std::count_if(g_lines->begin(), g_lines->end(),
                                        [&](const LogLine& l) { return l.text == text; }));
}

bool LogCapture::wait_for(const std::string& text, int n) const {
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, std::chrono::seconds(20), [&] {
    return std::count_if(g_lines->begin(), g_lines->end(),
                         [&](const LogLine& l) { return l.text == text; }) >= n;
  });
}

}  // namespace testing_support

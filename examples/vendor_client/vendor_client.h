/* SPDX-License-Identifier: Apache-2.0 */
// An example vendor client: a daemon's view of one remote service, kept as one flag, usable().
//
// The daemon may start before the remote processor has booted, so its first registration is
// tried once a second until the service exists. From then on libvesk keeps the registration
// alive (down and up across a crash of the remote side) and the flag follows every state it
// reports: usable while the service is up.
#ifndef VENDOR_CLIENT_H
#define VENDOR_CLIENT_H

#include <vesk.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vendor {

enum class Change {
  kAttemptFailed,  // a try of the first registration failed; the next comes a second later
  kRegistered,     // the first registration went through; usable() tells the state it found
  kUsable,         // the flag went from false to true
  kUnusable,       // and from true to false
};

class VendorClient {
 public:
  // Told of every change, on the client's registration thread or on a thread of libvesk, with
  // no lock of the client held. It must not destroy the client.
  using Observer = std::function<void(Change)>;

  VendorClient(std::string service, uint32_t instance, Observer observer);
  // Stops trying (waiting for a try that is under way) and frees the handle.
  ~VendorClient();
  VendorClient(const VendorClient&) = delete;
  VendorClient& operator=(const VendorClient&) = delete;

  // Starts registering in the background. False when started already or the handle could not
  // be made.
  bool start();
  bool usable() const;
  // Asks for the service's domain to be restarted: VESK_SUCCESS once the service accepted,
  // VESK_FAILURE when it refused, VESK_FRAMEWORK_ERROR when it did not answer in time.
  vesk_status restart();

 private:
  static void on_state(void* data, uint32_t state);
  void heard(uint32_t state, bool from_registration);
  void register_main();

  const std::string service_;
  const uint32_t instance_;
  const Observer observer_;
  vesk_handle* handle_ = nullptr;
  std::thread registrar_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool usable_ = false;
  bool heard_any_ = false;  // a state arrived by callback since the registration went out
};

}  // namespace vendor

#endif  // VENDOR_CLIENT_H

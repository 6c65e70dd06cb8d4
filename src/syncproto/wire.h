// The records the desktop and the sync service exchange, each with its one
// field table. Used by the sync client, the store's account and sync code and
// the test service. Plain values.
//
// Answers come from outside: decoding refuses wrong JSON types and integers
// out of range, ignores unknown members and leaves absent members empty. The
// callers check what an answer must hold (a token, a positive version).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jsjson/codec.h"

namespace tarvo::syncproto {

// One local change sent by a push. An empty value is a deletion.
struct Change {
  std::string store;
  std::string key;
  jsjson::Raw value;
  bool deleted = false;
  int64_t base_version = 0;  // 0: the service has not confirmed this record before
  int64_t modified_at = 0;   // Unix milliseconds of the local edit
};

// One record as the service holds it.
struct Record {
  std::string store;
  std::string key;
  jsjson::Raw value;  // empty when absent
  bool deleted = false;
  int64_t version = 0;
  int64_t modified_at = 0;
  std::string device_id;  // the device that made this version
};

// The service's verdict on one pushed change.
struct ChangeResult {
  std::string store;
  std::string key;
  std::string status;  // "applied", "rejected" or "unchanged"
  int64_t version = 0;
  std::optional<Record> current;  // required with "rejected"
};

struct PushRequest {
  std::vector<Change> changes;
};

struct PushResult {
  std::vector<ChangeResult> results;  // one per change, in order
  int64_t cursor = 0;
};

struct PullResult {
  std::vector<Record> changes;
  int64_t cursor = 0;  // the position after these changes
  bool has_more = false;
};

struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::string revoked_at;  // RFC 3339; empty while the device is active
};

struct DeviceList {
  std::string current;  // the calling device
  std::vector<Device> devices;
};

struct Account {
  std::string email;
};

// The answer to enrolling a device, with or without a pairing code.
struct Enrollment {
  std::optional<Account> account;  // absent: the device belongs to no account
  Device device;
  std::string token;
};

struct Pairing {
  std::string code;
  std::string expires_at;  // RFC 3339
};

// The sign-in answer.
struct loginResult {
  std::string token;
  bool created = false;
  bool space_changed = false;  // the desktop replaces its synchronised data
  Device device;
  Account account;
};

// Request bodies.
struct CodeRequest {
  std::string email;
};

struct SignInRequest {
  std::string platform = "desktop";
  std::string email;
  std::string code;
  std::string name;
  std::string password;
};

struct DeviceRequest {
  std::string platform = "desktop";
  std::string name;
  std::string code;  // only when claiming a pairing code
};

}  // namespace tarvo::syncproto

namespace tarvo::jsjson {

template <>
struct Fields<syncproto::Change> {
  using T = syncproto::Change;
  static constexpr auto list =
      std::make_tuple(field("store", &T::store), field("key", &T::key), field("value", &T::value, OmitEmpty),
                      field("deleted", &T::deleted), field("base_version", &T::base_version),
                      field("modified_at", &T::modified_at));
};
template <>
struct Fields<syncproto::Record> {
  using T = syncproto::Record;
  static constexpr auto list =
      std::make_tuple(field("store", &T::store), field("key", &T::key), field("value", &T::value, OmitEmpty),
                      field("deleted", &T::deleted), field("version", &T::version),
                      field("modified_at", &T::modified_at), field("device_id", &T::device_id));
};
template <>
struct Fields<syncproto::ChangeResult> {
  using T = syncproto::ChangeResult;
  static constexpr auto list =
      std::make_tuple(field("store", &T::store), field("key", &T::key), field("status", &T::status),
                      field("version", &T::version), field("current", &T::current, OmitEmpty));
};
template <>
struct Fields<syncproto::PushRequest> {
  static constexpr auto list = std::make_tuple(field("changes", &syncproto::PushRequest::changes));
};
template <>
struct Fields<syncproto::PushResult> {
  using T = syncproto::PushResult;
  static constexpr auto list = std::make_tuple(field("results", &T::results), field("cursor", &T::cursor));
};
template <>
struct Fields<syncproto::PullResult> {
  using T = syncproto::PullResult;
  static constexpr auto list =
      std::make_tuple(field("changes", &T::changes), field("cursor", &T::cursor), field("has_more", &T::has_more));
};
template <>
struct Fields<syncproto::Device> {
  using T = syncproto::Device;
  static constexpr auto list = std::make_tuple(field("id", &T::id), field("name", &T::name),
                                               field("platform", &T::platform),
                                               field("revoked_at", &T::revoked_at, OmitEmpty));
};
template <>
struct Fields<syncproto::DeviceList> {
  using T = syncproto::DeviceList;
  static constexpr auto list = std::make_tuple(field("current", &T::current), field("devices", &T::devices));
};
template <>
struct Fields<syncproto::Account> {
  static constexpr auto list = std::make_tuple(field("email", &syncproto::Account::email));
};
template <>
struct Fields<syncproto::Enrollment> {
  using T = syncproto::Enrollment;
  static constexpr auto list = std::make_tuple(field("account", &T::account, OmitEmpty),
                                               field("device", &T::device), field("token", &T::token));
};
template <>
struct Fields<syncproto::Pairing> {
  using T = syncproto::Pairing;
  static constexpr auto list = std::make_tuple(field("code", &T::code), field("expires_at", &T::expires_at));
};
template <>
struct Fields<syncproto::loginResult> {
  using T = syncproto::loginResult;
  static constexpr auto list =
      std::make_tuple(field("token", &T::token), field("created", &T::created),
                      field("space_changed", &T::space_changed), field("device", &T::device),
                      field("account", &T::account));
};
template <>
struct Fields<syncproto::CodeRequest> {
  static constexpr auto list = std::make_tuple(field("email", &syncproto::CodeRequest::email));
};
template <>
struct Fields<syncproto::SignInRequest> {
  using T = syncproto::SignInRequest;
  static constexpr auto list =
      std::make_tuple(field("platform", &T::platform), field("email", &T::email), field("code", &T::code),
                      field("name", &T::name), field("password", &T::password));
};
template <>
struct Fields<syncproto::DeviceRequest> {
  using T = syncproto::DeviceRequest;
  static constexpr auto list = std::make_tuple(field("platform", &T::platform), field("name", &T::name),
                                               field("code", &T::code, OmitEmpty));
};

}  // namespace tarvo::jsjson

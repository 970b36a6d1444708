// Owners for everything the platform hands out, so that every return path
// releases what it holds: one move-only owner, one alias per kind of handle.
#pragma once

#include <utility>

#include "platform/api.h"

namespace plat {

template <typename T>
constexpr T NullValue() {
  return T{};
}

// Empty(): the value that holds nothing, as the platform hands it out on
// failure, so that a failed call's result can be owned unchecked.
template <typename T, auto Close, T (*Empty)() = NullValue<T>>
class Unique {
 public:
  Unique() = default;
  explicit Unique(T value) : value_(value) {}
  Unique(Unique&& other) noexcept : value_(std::exchange(other.value_, Empty())) {}
  Unique& operator=(Unique&& other) noexcept {
    reset(std::exchange(other.value_, Empty()));
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;
  ~Unique() { reset(); }

  T get() const { return value_; }
  explicit operator bool() const { return value_ != Empty(); }
  // For output parameters: releases what is held and lends the slot.
  T* put() {
    reset();
    return &value_;
  }
  void reset(T value = Empty()) {
    if (value_ != Empty()) Close(value_);
    value_ = value;
  }

 private:
  T value_ = Empty();
};

inline void CloseKey(HKEY key) { plat::RegCloseKey(key); }
inline void FreeRpcString(char16_t* text) { plat::RpcStringFreeW(&text); }
inline void ReleaseTypeLibrary(ITypeLib* typeLib) { plat::ReleaseTypeLib(typeLib); }
inline void CloseFile(HANDLE file) { plat::CloseHandle(file); }
inline void EndSearch(HANDLE search) { plat::FindClose(search); }
inline HANDLE InvalidHandle() { return INVALID_HANDLE_VALUE; }

using UniqueKey = Unique<HKEY, CloseKey>;
using RpcString = Unique<char16_t*, FreeRpcString>;
using TypeLibrary = Unique<ITypeLib*, ReleaseTypeLibrary>;
// Holds a file handle or nothing, which is INVALID_HANDLE_VALUE as CreateFileW
// returns it: UniqueFile file(plat::CreateFileW(...)); if (!file) ...
using UniqueFile = Unique<HANDLE, CloseFile, InvalidHandle>;
// A search of a folder, as FindFirstFileW returns it.
using UniqueSearch = Unique<HANDLE, EndSearch, InvalidHandle>;

// A Restart Manager session: any session number may be valid, so the owner
// keeps a flag of its own and ends only a session that started.
class RestartSession {
 public:
  RestartSession() = default;
  RestartSession(const RestartSession&) = delete;
  RestartSession& operator=(const RestartSession&) = delete;
  ~RestartSession() { End(); }
  void End() {
    if (started_) plat::RmEndSession(handle_);
    started_ = false;
  }
  // A session object that was ended may start another session.
  DWORD Start(char16_t* sessionKey) {
    End();
    DWORD result = plat::RmStartSession(&handle_, 0, sessionKey);
    started_ = result == ERROR_SUCCESS;
    return result;
  }
  DWORD handle() const { return handle_; }
  bool started() const { return started_; }

 private:
  DWORD handle_ = 0;
  bool started_ = false;
};

// COM on this thread (a single-threaded apartment) from construction to
// destruction. A failed CoInitialize is no reason to skip the operation, but
// only a successful one is balanced by CoUninitialize.
class ComApartment {
 public:
  ComApartment() : initialized_(plat::CoInitialize(nullptr) >= 0) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (initialized_) plat::CoUninitialize();
  }

 private:
  bool initialized_;
};

}  // namespace plat

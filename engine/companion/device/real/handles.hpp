// Owning wrappers for the C handles of libimobiledevice, libusbmuxd and libplist, so that every
// device, client, service and plist is freed on every path, including exceptions.
#pragma once

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/mobile_image_mounter.h>
#include <libimobiledevice/service.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include <cstdlib>
#include <memory>
#include <type_traits>

namespace pexora::device::real {

template <class T, auto Free>
struct CFree {
  void operator()(T p) const noexcept {
    if (p) Free(p);
  }
};

template <class H, auto Free>
using Owned = std::unique_ptr<std::remove_pointer_t<H>, CFree<H, Free>>;

using DevicePtr = Owned<idevice_t, idevice_free>;
using LockdownPtr = Owned<lockdownd_client_t, lockdownd_client_free>;
using ServiceDescriptorPtr =
    Owned<lockdownd_service_descriptor_t, lockdownd_service_descriptor_free>;
using ServiceClientPtr = Owned<service_client_t, service_client_free>;
using ImageMounterPtr = Owned<mobile_image_mounter_client_t, mobile_image_mounter_free>;
using PlistPtr = Owned<plist_t, plist_free>;

// Memory the libraries hand out with malloc (strings, buffers).
struct MallocFree {
  void operator()(void* p) const noexcept { std::free(p); }
};
using CString = std::unique_ptr<char, MallocFree>;

// The device list of libusbmuxd.
struct DeviceListFree {
  void operator()(usbmuxd_device_info_t* list) const noexcept {
    if (list) usbmuxd_device_list_free(&list);
  }
};
using DeviceListPtr = std::unique_ptr<usbmuxd_device_info_t, DeviceListFree>;

}  // namespace pexora::device::real

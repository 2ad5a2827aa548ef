// The fake phone's image mounter: lookups, personalization queries, the upload and the mount,
// with the answers and refusals of a real one.
#include "real/fake_lockdown_peer.hpp"

namespace pexora::test {

// Serves one connection until the client closes it, says Hangup or is dropped. Each round reads
// one request, builds one reply and sends it at the bottom of the loop; branches that return early
// have sent their own reply or mean to send none.
void LockdownPeer::run_image_mounter() {
  for (;;) {
    Plist request = stream_.read_frame();
    if (!request) return;
    std::string command = get_string(request.get(), "Command");
    if (should_drop(command)) return;
    Plist reply = own(plist_new_dict());
    // A copy taken anew for each request: a branch reads `p` but changes the phone through
    // `mux_.update`, and the next request sees the change.
    FakePhone p = state();
    if (p.mounter_locked && command != "Hangup") {
      error(reply.get(), "DeviceLocked");
    } else if (command == "LookupImage") {
      plist_t signatures = plist_new_array();
      // `lookup_lists_image` can hide a mounted image from this lookup while CopyDevices still
      // reports it, so a client can be tested on both ways of asking. With nothing to list, the
      // array is sent empty, not left out.
      if (p.image_mounted && p.lookup_lists_image) {
        plist_array_append_item(signatures, plist_new_data("sig", 3));
      }
      plist_dict_set_item(reply.get(), "ImageSignature", signatures);
      plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
    } else if (command == "CopyDevices") {
      plist_t list = plist_new_array();
      if (p.image_mounted) {
        plist_t entry = plist_new_dict();
        // `std::stoi` stops at the dot, so "16.4" gives 16 and "Developer", and "17.0" gives 17
        // and "Personalized".
        plist_dict_set_item(
            entry, "DiskImageType",
            plist_new_string(std::stoi(p.version) >= 17 ? "Personalized" : "Developer"));
        plist_array_append_item(list, entry);
      }
      plist_dict_set_item(reply.get(), "EntryList", list);
      plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
    } else if (command == "QueryPersonalizationIdentifiers") {
      plist_t ids = plist_new_dict();
      plist_dict_set_item(ids, "BoardId", plist_new_uint(p.board_id));
      plist_dict_set_item(ids, "ChipID", plist_new_uint(p.chip_id));
      plist_dict_set_item(ids, "SecurityDomain", plist_new_uint(1));
      plist_dict_set_item(ids, "Ap,SikaFuse", plist_new_uint(0));
      plist_dict_set_item(reply.get(), "PersonalizationIdentifiers", ids);
    } else if (command == "QueryPersonalizationManifest") {
      std::string digest = get_data(request.get(), "ImageSignature");
      // The digest is recorded before the miss below hangs up, so a test can see what was asked
      // for in either case.
      mux_.update(serial_, [&](FakePhone& f) { f.manifest_query_digest = digest; });
      if (p.stored_manifest.empty()) return;  // a miss: the phone hangs up
      plist_dict_set_item(reply.get(), "ImageSignature",
                          plist_new_data(p.stored_manifest.data(), p.stored_manifest.size()));
    } else if (command == "QueryNonce") {
      mux_.update(serial_, [](FakePhone& f) { ++f.nonce_queries; });
      plist_dict_set_item(reply.get(), "PersonalizationNonce",
                          plist_new_data(p.nonce.data(), p.nonce.size()));
    } else if (command == "ReceiveBytes") {
      uint64_t size = get_uint(request.get(), "ImageSize");
      std::string signature = get_data(request.get(), "ImageSignature");
      plist_dict_set_item(reply.get(), "Status", plist_new_string("ReceiveBytesAck"));
      // An upload has two replies. This acknowledgement goes out first, then the client sends the
      // raw image, and "Complete" follows at the bottom of the loop.
      if (!stream_.write_frame(reply.get())) return;
      // Cuts the upload short only if the limit is below the announced size: with a limit of 1000
      // and an image of 5000, 1000 bytes are read and the phone hangs up. A limit of 5000 or more
      // lets the upload finish.
      if (p.hang_up_after_bytes > 0 && p.hang_up_after_bytes < size) {
        std::string part(p.hang_up_after_bytes, '\0');
        stream_.read_exact(part.data(), part.size());
        mux_.hang_up(serial_);
        return;
      }
      // The image comes as bare bytes without a frame, so exactly `ImageSize` bytes are taken; the
      // next frame starts right after them.
      std::string image(size, '\0');
      if (!stream_.read_exact(image.data(), size)) return;
      mux_.update(serial_, [&](FakePhone& f) {
        f.uploaded_image = image;
        f.uploaded_signature = signature;
      });
      // The acknowledgement has already been sent, so a fresh dictionary is needed for the final
      // reply.
      reply = own(plist_new_dict());
      plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
    } else if (command == "MountImage") {
      std::string type = get_string(request.get(), "ImageType");
      std::string signature = get_data(request.get(), "ImageSignature");
      std::string trust_cache = get_data(request.get(), "ImageTrustCache");
      // Developer Mode is checked before the signature, so with it off this error is given
      // whatever the image.
      if (!p.developer_mode) {
        error(reply.get(), "InternalError");
        plist_dict_set_item(reply.get(), "DetailedError",
                            plist_new_string("Developer mode is not enabled."));
      } else if (type == "Personalized" &&
                 (trust_cache.empty() || signature != p.uploaded_signature)) {
        error(reply.get(), "InternalError");
        plist_dict_set_item(reply.get(), "DetailedError",
                            plist_new_string("The image was not personalized for this device."));
      } else {
        // What was mounted is kept for tests to inspect, and a personalized signature also becomes
        // the stored manifest, so a later QueryPersonalizationManifest is answered with it instead
        // of a hang-up.
        mux_.update(serial_, [&](FakePhone& f) {
          f.image_mounted = true;
          f.mounted_at = std::chrono::steady_clock::now();
          f.mounted_type = type;
          f.mounted_signature = signature;
          f.mounted_trust_cache = trust_cache;
          if (type == "Personalized") f.stored_manifest = signature;
        });
        plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
      }
    } else if (command == "Hangup") {
      plist_dict_set_item(reply.get(), "Status", plist_new_string("Complete"));
      stream_.write_frame(reply.get());
      return;
    } else {
      error(reply.get(), "UnknownCommand");
    }
    if (!stream_.write_frame(reply.get())) return;
  }
}

}  // namespace pexora::test

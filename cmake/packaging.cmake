# `make package` (or `cpack` in the build folder): a Debian package of both programs, made from
# the install rules with the prefix /usr, from the programs already built (nothing is rebuilt).
#   /usr/bin/pexora-companion                                  the shell
#   /usr/libexec/pexora-companion/pexora-engine                the engine
#   /usr/libexec/pexora-companion/pexora-engine-phone.so       its phone module, loaded on demand
#   /usr/lib/pexora-companion/pexora-engine/pexora-engine      where the shell finds it (a link)
#   /usr/share/applications/pexora-companion.desktop           launcher and pexora: link handler
#   /usr/share/icons/hicolor/{32x32,128x128}/apps/pexora-companion.png
# It has no maintainer scripts: the desktop and icon caches follow through the triggers of
# desktop-file-utils and hicolor-icon-theme, so removing it leaves only each user's own files
# (the engine's credentials and logs, the shell's autostart entry).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pexora-companion)
set(CPACK_PACKAGE_VENDOR "Pexora")
set(CPACK_PACKAGE_CONTACT "Pexora <support@pexora.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Connects the Pexora web app to your iPhone")
set(CPACK_PACKAGE_DESCRIPTION
    "Pexora Companion lets the Pexora web app set a simulated GPS location on an iPhone \
connected by USB. It runs a tray item with a small status window and a local engine that talks \
to the phone through usbmuxd.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# "0.1.2-beta" in Debian's terms: a tilde sorts before the release it precedes.
string(REPLACE "-" "~" PEXORA_DEBIAN_VERSION "${PEXORA_VERSION_TEXT}")
set(CPACK_DEBIAN_PACKAGE_VERSION ${PEXORA_DEBIAN_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PEXORA_WEB_APP_URL}")
# The runtime libraries, named by dpkg-shlibdeps from what the two programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The multiplexer is a system service of its own (udev starts it when an iPhone is plugged in).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS usbmuxd)
include(CPack)

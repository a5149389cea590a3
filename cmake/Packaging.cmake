# Installation and the Debian package.
#
# The installed layout is the one the program looks for when it runs outside
# a build tree: bin/kestrel, lib/kestrel/kestrel-video.so (the video module)
# and beside bin/ the shared data in
# share/kestrel (web/ the bundled front end, shaders/ the camera picture's
# GPU functions). The program finds them relative to its own path, so the
# two folder names are fixed here rather than taken from GNUInstallDirs.
#
#   cmake --install <build> --prefix <dir>     install
#   cpack -G DEB  (in the build directory)     kestrel_<version>_<arch>.deb
#   cmake --build <build> --target package     the same

if(NOT TARGET kestrel)
  return()
endif()

set(KESTREL_INSTALL_BINDIR bin)
set(KESTREL_INSTALL_DATADIR share/kestrel)
set(KESTREL_INSTALL_DOCDIR share/doc/kestrel)

install(TARGETS kestrel RUNTIME DESTINATION ${KESTREL_INSTALL_BINDIR})
# The video module, which the program loads from ../lib/kestrel beside its
# own folder when a run reads or writes video (VideoCodecs.h).
install(TARGETS kestrel_video LIBRARY DESTINATION lib/kestrel)

# The front end as it is in the source tree (plain HTML and JavaScript
# modules, nothing to build).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION ${KESTREL_INSTALL_DATADIR}/web)

# The shaders are read at run time, not compiled in.
include(${CMAKE_SOURCE_DIR}/shaders/Shaders.cmake)
list(TRANSFORM KESTREL_SHADER_FILES PREPEND ${KESTREL_SHADER_SOURCE_DIR}/ OUTPUT_VARIABLE KESTREL_SHADER_PATHS)
install(FILES ${KESTREL_SHADER_PATHS} DESTINATION ${KESTREL_INSTALL_DATADIR}/shaders)

# The learned hand detector's models with their package's README and
# package.json and the full text of their licence (Apache-2.0; the package
# itself carries none), when this build found them
# (.ci/fetch-hand-models.sh).
if(TARGET kestrel_learned_hands AND EXISTS ${KESTREL_HAND_MODELS_DIR}/hand_landmark_lite.tflite)
  install(FILES ${KESTREL_HAND_MODELS_DIR}/hand_landmark_lite.tflite ${KESTREL_HAND_MODELS_DIR}/palm_detection_lite.tflite
                ${KESTREL_HAND_MODELS_DIR}/hand_landmark_full.tflite ${KESTREL_HAND_MODELS_DIR}/palm_detection_full.tflite
                ${KESTREL_HAND_MODELS_DIR}/package.json ${KESTREL_HAND_MODELS_DIR}/README.md
                ${CMAKE_SOURCE_DIR}/LICENSE
          DESTINATION ${KESTREL_INSTALL_DATADIR}/hand-models)
endif()

# Desktop menu entry and icon.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kestrel.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kestrel.svg DESTINATION share/icons/hicolor/scalable/apps)

# Documentation: the README, and the licences in copyright, in the
# machine-readable form Debian reads.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/CONTRIBUTING.md ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${KESTREL_INSTALL_DOCDIR})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
# Beside the README what its links reach (docs/: the guide, the page SDK,
# the architecture, the screenshot; the contributors' guide), with web/ a link to the installed front end, which the
# guide links to as ../web/.
install(FILES ${CMAKE_SOURCE_DIR}/docs/README.md ${CMAKE_SOURCE_DIR}/docs/guide.md ${CMAKE_SOURCE_DIR}/docs/sdk.md
              ${CMAKE_SOURCE_DIR}/docs/ARCHITECTURE.md ${CMAKE_SOURCE_DIR}/docs/screenshot.png
        DESTINATION ${KESTREL_INSTALL_DOCDIR}/docs)
file(CREATE_LINK ../../kestrel/web ${CMAKE_BINARY_DIR}/packaging/web SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/web DESTINATION ${KESTREL_INSTALL_DOCDIR})

set(KESTREL_PACKAGE_MAINTAINER "Kestrel maintainers <kestrel@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(KESTREL_DEBIAN_RELEASE 1)

# The Debian changelog, compressed as Debian wants it (gzip -9n: no name,
# no time).
set(KESTREL_DEBIAN_VERSION ${PROJECT_VERSION}-${KESTREL_DEBIAN_RELEASE})
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.Debian.in ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian VERBATIM)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${KESTREL_INSTALL_DOCDIR})
set(KESTREL_DOC_OUTPUTS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)

# The manual page, made from kestrel --help and --version by help2man
# (Debian: help2man); its sections are the help's own headings.
find_program(KESTREL_HELP2MAN help2man)
set(KESTREL_MAN_NAME "host a mixed-reality web page over a camera view")
if(KESTREL_HELP2MAN)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/kestrel.1.gz
    COMMAND ${KESTREL_HELP2MAN} --no-info --section=1 "--name=${KESTREL_MAN_NAME}"
            --output=${CMAKE_BINARY_DIR}/packaging/kestrel.1 $<TARGET_FILE:kestrel>
    COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/kestrel.1
    DEPENDS kestrel VERBATIM)
  list(APPEND KESTREL_DOC_OUTPUTS ${CMAKE_BINARY_DIR}/packaging/kestrel.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/kestrel.1.gz DESTINATION share/man/man1)
else()
  message(WARNING "help2man not found (Debian: help2man): no manual page is installed")
endif()
add_custom_target(kestrel_package_docs ALL DEPENDS ${KESTREL_DOC_OUTPUTS})

# ---- Debian package (CPack) ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VENDOR Kestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KESTREL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop host for mixed-reality web pages")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${CMAKE_SOURCE_DIR}/packaging/description.txt)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-.*/")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KESTREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTREL_DEBIAN_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Shared libraries found by dpkg-shlibdeps (dpkg-dev); to them are added what
# is loaded at run time and so invisible to it: the GIO TLS backend, without
# which no https page loads.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "glib-networking")
# A Mesa GL driver for machines without a vendor one, and a virtual X server
# for headless runs (kestrel --headless) on a machine without a display.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgl1-mesa-dri, libegl-mesa0, xvfb, xauth")

include(CPack)

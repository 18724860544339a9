# The release-signing public key the updater trusts (KELVANE_UPDATE_PUBKEY:
# base64 of a minisign public-key file). A release build must be given it.
# A development build without one gets a key pair of its own, made once with
# minisign into KELVANE_RELEASE_KEY_DIR; scripts/release signs with its
# secret half, so a development build can update itself from a local server.
# Point several build folders at one KELVANE_RELEASE_KEY_DIR (or give them the
# same KELVANE_UPDATE_PUBKEY) when one must accept the other's releases.
set(KELVANE_RELEASE_KEY_DIR "${CMAKE_BINARY_DIR}/release-key" CACHE PATH
    "Development builds: where the generated release key pair lives (minisign.pub, minisign.key)")

if(KELVANE_UPDATE_PUBKEY STREQUAL "")
  if(NOT KELVANE_DEV_BUILD)
    message(FATAL_ERROR "A release build needs KELVANE_UPDATE_PUBKEY (base64 of the minisign public-key file)")
  endif()
  find_program(KELVANE_MINISIGN minisign)
  find_program(KELVANE_BASE64 base64)
  if(NOT KELVANE_MINISIGN OR NOT KELVANE_BASE64)
    message(WARNING "minisign is missing: this build trusts no release key and refuses every update")
  else()
    set(pub "${KELVANE_RELEASE_KEY_DIR}/minisign.pub")
    if(NOT EXISTS "${pub}")
      file(MAKE_DIRECTORY "${KELVANE_RELEASE_KEY_DIR}")
      execute_process(COMMAND ${KELVANE_MINISIGN} -G -W -p "${pub}" -s "${KELVANE_RELEASE_KEY_DIR}/minisign.key"
                      OUTPUT_QUIET RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "minisign could not make the development release key in ${KELVANE_RELEASE_KEY_DIR}")
      endif()
      message(STATUS "Made a development release key in ${KELVANE_RELEASE_KEY_DIR}")
    endif()
    execute_process(COMMAND ${KELVANE_BASE64} -w0 "${pub}" OUTPUT_VARIABLE dev_pubkey RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "could not read ${pub}")
    endif()
    # A normal variable: the generated header gets the key while the cache
    # entry stays empty, meaning "the development key".
    set(KELVANE_UPDATE_PUBKEY "${dev_pubkey}")
  endif()
endif()

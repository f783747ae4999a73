# Installing the service on Linux:
#   <prefix>/lib/skerrivane/skerrivane-service                 the service
#   <prefix>/lib/skerrivane/openvpn/32/openvpn.exe             symlink to the system's OpenVPN
#   <prefix>/lib/skerrivane/bin/{ipconfig,netsh,arp,nbtstat}   stand-ins for the Windows commands
#   <prefix>/lib/systemd/system/skerrivane.service             the systemd unit
# and, when installing straight into the system (no DESTDIR), the system group `skerrivane`.
# The unit is written at install time, so `cmake --install --prefix DIR` gets paths below DIR.

set(SKERRIVANE_OPENVPN "/usr/sbin/openvpn" CACHE FILEPATH
    "The OpenVPN program the installed service runs")

set(_skerrivane_dir "${CMAKE_CURRENT_LIST_DIR}")

install(TARGETS skerrivane-service RUNTIME DESTINATION lib/skerrivane)
install(PROGRAMS
  "${_skerrivane_dir}/bin/ipconfig"
  "${_skerrivane_dir}/bin/netsh"
  "${_skerrivane_dir}/bin/arp"
  "${_skerrivane_dir}/bin/nbtstat"
  DESTINATION lib/skerrivane/bin)

# The service looks for its OpenVPN at openvpn/<64|32>/openvpn.exe below its own directory, and
# "32" is what a host without the Windows 64-bit program directory gives.
install(CODE "set(SKERRIVANE_OPENVPN \"${SKERRIVANE_OPENVPN}\")
set(SKERRIVANE_UNIT_TEMPLATE \"${_skerrivane_dir}/skerrivane.service.in\")")
install(CODE [[
  set(libdir "${CMAKE_INSTALL_PREFIX}/lib/skerrivane")
  set(link "$ENV{DESTDIR}${libdir}/openvpn/32/openvpn.exe")
  message(STATUS "Installing: ${link} -> ${SKERRIVANE_OPENVPN}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${libdir}/openvpn/32")
  file(REMOVE "${link}")
  file(CREATE_LINK "${SKERRIVANE_OPENVPN}" "${link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")

  set(SKERRIVANE_LIBDIR "${libdir}")
  set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/skerrivane.service")
  message(STATUS "Installing: ${unit}")
  configure_file("${SKERRIVANE_UNIT_TEMPLATE}" "${unit}" @ONLY)
  file(CHMOD "${unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")

  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    message(STATUS "Staged install (DESTDIR): create the system group skerrivane on the target")
  else()
    execute_process(COMMAND getent group skerrivane RESULT_VARIABLE missing OUTPUT_QUIET)
    if(NOT missing EQUAL 0)
      find_program(GROUPADD groupadd PATHS /usr/sbin /sbin)
      execute_process(COMMAND "${GROUPADD}" --system skerrivane RESULT_VARIABLE failed)
      if(failed EQUAL 0)
        message(STATUS "Created the system group skerrivane")
      else()
        message(WARNING "Could not create the system group skerrivane (not root?); "
                        "create it with: groupadd --system skerrivane")
      endif()
    endif()
  endif()
]])

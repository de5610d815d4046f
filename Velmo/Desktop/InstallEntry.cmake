# Writes the desktop entry at install time, so that its Exec names the
# program where this install puts it (`cmake --install build --prefix …`).
file(READ "${VELMO_ENTRY_TEMPLATE}" _entry)
set(_bin "${CMAKE_INSTALL_PREFIX}/bin")
string(REPLACE "@VELMO_EXEC@" "${_bin}/Velmo" _entry "${_entry}")
set(_target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/app.velmo.Velmo.desktop")
message(STATUS "Installing: ${_target}")
file(WRITE "${_target}" "${_entry}")

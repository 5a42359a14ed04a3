# Binding of the library's references to its own exported names.
#
# Inside libupd.so every call of an exported function and every use of an
# exported constant (the name tables month, wkday and weekday, CBase64's
# alphabet and masks, vtables and type information) is bound to the
# library's own definition when the library is linked, not through the
# dynamic symbol table when it is loaded: a host that defines its own
# month, strlwr or SysAlloc0 keeps them for itself and cannot change what
# the library does.  A host built without position independence that reads
# one of those constants gets a copy of it (a copy relocation) with the same
# value, so the library may keep using its original.
#
# The exported objects that the library writes for the host to read
# (hent_data and its buffers, resolv: shared_data.list) cannot be bound so:
# a host that reads one directly holds the only copy the process may use
# (the copy relocation moves the object into the host), and the library
# must write that one.  Their uses stay bound at load time, as before.
#
# --dynamic-list binds everything it does not list to the library's own
# definitions (as -Bsymbolic would, but without DT_SYMBOLIC, which would
# make the dynamic linker look in the library first for the listed objects
# too).  The dynamic symbol table and its version nodes (src/upd.map) stay
# as they are.  tests/interpose checks both kinds.
set(UPD_SHARED_DATA_LIST ${CMAKE_CURRENT_LIST_DIR}/shared_data.list)
target_link_options(upd PRIVATE -Wl,--dynamic-list=${UPD_SHARED_DATA_LIST})
set_property(TARGET upd APPEND PROPERTY LINK_DEPENDS ${UPD_SHARED_DATA_LIST})

# Binding of the library's references to its own exported names.
#
# Inside libupd.so every call of an exported function and every use of an
# exported data object binds to the library's own definition when it is
# linked, not through the dynamic symbol table when it is loaded: a host
# that defines its own month, strlwr or SysAlloc0 keeps them for itself
# and cannot change what the library does.  The dynamic symbol table and
# its version nodes (src/upd.map) stay as they are.
#
# -Bsymbolic binds data as well as functions.  All exported data objects are
# const (the name tables, CBase64's alphabet and masks, vtables and type
# information), so a host built without position independence, which uses
# copies of them (copy relocations), sees the same values as the library
# that keeps using its originals (tests/interpose).
target_link_options(upd PRIVATE -Wl,-Bsymbolic)

# Binding of the library's references to its own exported names.

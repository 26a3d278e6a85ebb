# One line per deliverable: add_plugin(<name> [LIBS <extra libraries>]).
add_plugin(dummy)
add_plugin(initsys-failures)
add_plugin(initsys-object-state)
add_plugin(processor-load)

# One line per deliverable: add_plugin(<name> [LIBS <extra libraries>]).
add_plugin(dummy)

// Gives the resource library an object file of its own; the resources come from qt_add_resources.

// The plug-in module is the effect library linked whole (see the top-level build file);
// a module target needs at least one source of its own, and this is it.

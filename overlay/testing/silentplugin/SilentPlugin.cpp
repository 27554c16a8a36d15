// A plug-in that loads and registers nothing, like one that cannot work on
// this device: the host must try the next path.
__attribute__((visibility("default"))) void init() {}
__attribute__((visibility("default"))) void deinit() {}

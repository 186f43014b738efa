// The page API: window.__DESKTOP__ and its modules, on top of the bridge transport. Plug-ins
// attach their own objects to it afterwards (read-only, and only when it exists).
(function () {
  'use strict';
  const internals = window.__DESKTOP_INTERNALS__;
  if (!internals || window.__DESKTOP__) return;
  const invoke = internals.invoke;

  // Thin wrappers: camelCase function -> "plugin:GROUP|snake_case" with one argument object.
  function commands(group, names) {
    const api = {};
    for (const name of names) {
      const camel = name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
      api[camel] = (args = {}) => invoke('plugin:' + group + '|' + name, args);
    }
    return Object.freeze(api);
  }

  const core = Object.freeze({
    invoke,
    transformCallback: internals.transformCallback,
    isDesktop: () => true,
  });

  // ---- events ----
  function targetOf(options) {
    const target = options && options.target;
    if (target === undefined) return undefined;
    return typeof target === 'string' ? target : target.label;
  }

  async function listen(event, handler, options) {
    const id = internals.transformCallback(handler);
    try {
      await invoke('plugin:event|listen', { event, handler: id, target: targetOf(options) });
    } catch (error) {
      internals.unregisterCallback(id);
      throw error;
    }
    return () => {
      internals.unregisterCallback(id);
      return invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }

  async function once(event, handler, options) {
    let unlisten = null;
    unlisten = await listen(
      event,
      (e) => {
        if (unlisten) unlisten().catch(() => {});
        handler(e);
      },
      options,
    );
    return unlisten;
  }

  const event = Object.freeze({
    listen,
    once,
    emit: (name, payload) => invoke('plugin:event|emit', { event: name, payload }),
    emitTo: (target, name, payload) =>
      invoke('plugin:event|emit_to', { target: typeof target === 'string' ? target : target.label, event: name, payload }),
  });

  // ---- app ----
  const app = Object.freeze({
    getName: () => invoke('plugin:app|name'),
    getVersion: () => invoke('plugin:app|version'),
    getIdentifier: () => invoke('plugin:app|identifier'),
    getFrameworkVersion: () => invoke('plugin:app|framework_version'),
    getBundleType: () => invoke('plugin:app|bundle_type'),
    // Application-level events (not page events): same handler shape as event.listen.
    async onAppEvent(name, handler) {
      const id = internals.transformCallback(handler);
      try {
        await invoke('plugin:app|register_listener', { event: name, handler: id });
      } catch (error) {
        internals.unregisterCallback(id);
        throw error;
      }
      return () => {
        internals.unregisterCallback(id);
        return invoke('plugin:app|remove_listener', { event: name, id });
      };
    },
  });

  // ---- sizes and positions ----
  class LogicalSize {
    constructor(width, height) { this.type = 'Logical'; this.width = width; this.height = height; }
    toPhysical(scale) { return new PhysicalSize(this.width * scale, this.height * scale); }
  }
  class PhysicalSize {
    constructor(width, height) { this.type = 'Physical'; this.width = width; this.height = height; }
    toLogical(scale) { return new LogicalSize(this.width / scale, this.height / scale); }
  }
  class LogicalPosition {
    constructor(x, y) { this.type = 'Logical'; this.x = x; this.y = y; }
    toPhysical(scale) { return new PhysicalPosition(this.x * scale, this.y * scale); }
  }
  class PhysicalPosition {
    constructor(x, y) { this.type = 'Physical'; this.x = x; this.y = y; }
    toLogical(scale) { return new LogicalPosition(this.x / scale, this.y / scale); }
  }
  const dpi = Object.freeze({ LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition });

  // ---- windows and web views: the current ones carry their labels ----
  const windowCommands = [
    'available_monitors', 'current_monitor', 'cursor_position', 'get_all_windows', 'inner_position', 'inner_size',
    'internal_toggle_maximize', 'is_always_on_top', 'is_closable', 'is_decorated', 'is_enabled', 'is_focused',
    'is_fullscreen', 'is_maximizable', 'is_maximized', 'is_minimizable', 'is_minimized', 'is_resizable',
    'is_visible', 'monitor_from_point', 'outer_position', 'outer_size', 'primary_monitor', 'scale_factor',
    'set_cursor_icon', 'theme', 'title',
  ];
  function windowObject(label) {
    const api = { label };
    for (const name of windowCommands) {
      const camel = name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
      api[camel] = (args = {}) => invoke('plugin:window|' + name, Object.assign({ label }, args));
    }
    api.listen = (name, handler) => listen(name, handler, { target: label });
    api.once = (name, handler) => once(name, handler, { target: label });
    api.emit = event.emit;
    api.emitTo = event.emitTo;
    return Object.freeze(api);
  }
  const webviewCommands = ['get_all_webviews', 'internal_toggle_devtools', 'webview_position', 'webview_size'];
  function webviewObject(label) {
    const api = { label };
    for (const name of webviewCommands) {
      const camel = name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
      api[camel] = (args = {}) => invoke('plugin:webview|' + name, Object.assign({ label }, args));
    }
    api.listen = (name, handler) => listen(name, handler, { target: label });
    return Object.freeze(api);
  }
  const meta = internals.metadata;
  const window_ = Object.freeze({
    getCurrentWindow: () => windowObject(meta.windowLabel),
    getAllWindows: () => invoke('plugin:window|get_all_windows').then((labels) => labels.map(windowObject)),
  });
  const webview = Object.freeze({
    getCurrentWebview: () => webviewObject(meta.webviewLabel),
    getAllWebviews: () => invoke('plugin:webview|get_all_webviews').then((labels) => labels.map(webviewObject)),
    createWebviewWindow: (label, options = {}) =>
      invoke('plugin:webview|create_webview_window', { options: Object.assign({ label }, options) }),
  });
  const webviewWindow = Object.freeze({
    getCurrentWebviewWindow: () => Object.freeze(Object.assign({}, windowObject(meta.windowLabel), webviewObject(meta.webviewLabel))),
  });

  // ---- page-side mocks for tests of pages outside the application ----
  const mocks = Object.freeze({
    mockIPC: (handler) => internals.setMock(handler),
    clearMocks: () => internals.setMock(null),
  });

  const api = {
    app,
    core,
    dpi,
    event,
    image: commands('image', ['from_bytes', 'from_path', 'new', 'rgba', 'size']),
    menu: commands('menu', [
      'append', 'create_default', 'get', 'insert', 'is_checked', 'is_enabled', 'items', 'new', 'popup', 'prepend',
      'remove', 'remove_at', 'set_accelerator', 'set_as_app_menu', 'set_as_help_menu_for_nsapp',
      'set_as_window_menu', 'set_as_windows_menu_for_nsapp', 'set_checked', 'set_enabled', 'set_icon', 'set_text',
      'text',
    ]),
    mocks,
    path: commands('path', ['basename', 'dirname', 'extname', 'is_absolute', 'join', 'normalize', 'resolve',
      'resolve_directory']),
    tray: commands('tray', ['get_by_id', 'new', 'remove_by_id', 'set_icon', 'set_icon_as_template', 'set_menu',
      'set_show_menu_on_left_click', 'set_temp_dir_path', 'set_title', 'set_tooltip', 'set_visible']),
    webview,
    webviewWindow,
    window: window_,
  };
  Object.defineProperty(window, '__DESKTOP__', { value: api, writable: false, configurable: false, enumerable: true });
})();

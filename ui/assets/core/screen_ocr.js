// The chat OCR settings as "auto_ocr_chat_config" answers them: the saved
// screen-translation configuration and its display, {config, monitor} (or the
// two values as an array, in this order), or null when none was saved.

// The configuration to start screen translation with, or null when nothing
// usable was saved.
export function savedStartConfig(saved) {
  let config = null;
  if (Array.isArray(saved)) config = saved[0];
  else if (saved && typeof saved === 'object') config = saved.config;
  return config && typeof config === 'object' && !Array.isArray(config) ? config : null;
}

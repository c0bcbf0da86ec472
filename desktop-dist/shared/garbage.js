// Older module name of the service attribute rules; loaded by no page.
export * from './service-attrs.js';

// The application's version as the page shows it; the same text the back end reports.
export const APP_VERSION = '1.0.0';

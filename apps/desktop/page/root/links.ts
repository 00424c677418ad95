// Addresses of the product on the web that the page opens or names.
export const webDomain = "brisel.app";
export const dashboardUrl = "https://app.brisel.app/dashboard";
export const docsUrl = "https://brisel.app/docs";

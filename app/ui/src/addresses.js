// The maker's addresses, opened by the page itself only outside the desktop app.
export const homePageAddress = 'https://orbelune.com/';
export const designPageAddress = 'https://orbelune.com/design?ref=stitcher-app';
export const supportEmailAddress = 'support@orbelune.com';

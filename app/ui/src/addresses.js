// The maker's addresses, opened by the page itself only outside the desktop app.
export const homePageAddress = 'https://orbelune.app/';
export const designPageAddress = 'https://orbelune.app/design?ref=stitcher-app';
export const supportEmailAddress = 'support@orbelune.app';

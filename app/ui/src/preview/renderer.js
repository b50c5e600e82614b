// The preview's WebGL renderer: two passes over one full-viewport quad. The colour pass turns the
// equirectangular source by the sphere's yaw, pitch and roll and grades it into an off-screen
// target; the detail pass reads that target and draws sharpening, noise reduction and clarity
// onto the canvas. Every failure throws; the caller then shows the plain image instead.
import { colorPassShader, detailPassShader, quadVertexShader } from './shaders.js';
import { canvasSize, detailUniform, isPowerOfTwo, profileFactor } from './previewMath.js';

// Two clip-space triangles covering the viewport.
const QUAD = new Float32Array([-1, -1, 1, -1, -1, 1, -1, 1, 1, -1, 1, 1]);
const COLOR_UNIFORMS = ['u_texture', 'u_rotation', 'u_tone_a', 'u_tone_b', 'u_tone_c',
  'u_base_exposure', 'u_profile_enabled'];
const DETAIL_UNIFORMS = ['u_texture', 'u_resolution', 'u_detail'];

// `onContextLost` runs when the browser takes the context away: a lost context draws nothing
// and tells nobody else.
export function createPreviewRenderer(canvas, onContextLost) {
  const gl = canvas.getContext('webgl', { alpha: false, antialias: false, depth: false });
  if (!gl) throw new Error('WebGL is unavailable');
  canvas.addEventListener('webglcontextlost', onContextLost);

  let colorProgram = null;
  let detailProgram = null;
  let targetWidth = 0;
  let targetHeight = 0;
  let imageUploaded = false;
  let quadBuffer = null;
  let sourceTexture = null;
  let targetTexture = null;
  let framebuffer = null;

  function dispose() {
    canvas.removeEventListener('webglcontextlost', onContextLost);
    if (sourceTexture) gl.deleteTexture(sourceTexture);
    if (targetTexture) gl.deleteTexture(targetTexture);
    if (framebuffer) gl.deleteFramebuffer(framebuffer);
    if (quadBuffer) gl.deleteBuffer(quadBuffer);
    if (colorProgram) gl.deleteProgram(colorProgram.program);
    if (detailProgram) gl.deleteProgram(detailProgram.program);
  }

  function compileShader(kind, text) {
    const shader = gl.createShader(kind);
    if (!shader) throw new Error('Could not create preview shader');
    gl.shaderSource(shader, text);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
      const log = gl.getShaderInfoLog(shader);
      gl.deleteShader(shader);
      throw new Error(log || 'Could not compile preview shader');
    }
    return shader;
  }

  function linkProgram(vertexText, fragmentText, uniformNames) {
    const vertex = compileShader(gl.VERTEX_SHADER, vertexText);
    const fragment = compileShader(gl.FRAGMENT_SHADER, fragmentText);
    const program = gl.createProgram();
    if (!program) throw new Error('Could not create the preview shader');
    gl.attachShader(program, vertex);
    gl.attachShader(program, fragment);
    gl.linkProgram(program);
    gl.deleteShader(vertex);
    gl.deleteShader(fragment);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
      const log = gl.getProgramInfoLog(program);
      gl.deleteProgram(program);
      throw new Error(log || 'Could not link preview shader');
    }
    const uniforms = {};
    for (const name of uniformNames) uniforms[name] = gl.getUniformLocation(program, name);
    return { program, position: gl.getAttribLocation(program, 'a_position'), uniforms };
  }

  function configureTexture(texture, wrapS) {
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, wrapS);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
  }

  try {
    colorProgram = linkProgram(quadVertexShader, colorPassShader, COLOR_UNIFORMS);
    detailProgram = linkProgram(quadVertexShader, detailPassShader, DETAIL_UNIFORMS);
    quadBuffer = gl.createBuffer();
    sourceTexture = gl.createTexture();
    targetTexture = gl.createTexture();
    framebuffer = gl.createFramebuffer();
    if (!quadBuffer || !sourceTexture || !targetTexture || !framebuffer) {
      throw new Error('Could not create preview resources');
    }
  } catch (failure) {
    dispose();
    throw failure;
  }
  gl.bindBuffer(gl.ARRAY_BUFFER, quadBuffer);
  gl.bufferData(gl.ARRAY_BUFFER, QUAD, gl.STATIC_DRAW);
  configureTexture(sourceTexture, gl.REPEAT);
  configureTexture(targetTexture, gl.CLAMP_TO_EDGE);

  function allocateTarget() {
    gl.bindTexture(gl.TEXTURE_2D, targetTexture);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, canvas.width, canvas.height, 0, gl.RGBA,
      gl.UNSIGNED_BYTE, null);
    gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, targetTexture, 0);
    const complete = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    if (!complete) throw new Error('Could not create the two-pass preview target');
    targetWidth = canvas.width;
    targetHeight = canvas.height;
  }

  // Fits the canvas into a box of CSS pixels at 2:1; the backing store and the off-screen target
  // follow only when the device-pixel size changes.
  function resize(boxWidth, boxHeight, devicePixelRatio) {
    const size = canvasSize(boxWidth, boxHeight, devicePixelRatio);
    canvas.style.width = `${size.cssWidth}px`;
    canvas.style.height = `${size.cssHeight}px`;
    if (targetWidth === 0 || size.backingWidth !== targetWidth
        || size.backingHeight !== targetHeight) {
      canvas.width = size.backingWidth;
      canvas.height = size.backingHeight;
      allocateTarget();
    }
  }

  function forgetImage() {
    imageUploaded = false;
  }

  function upload(image) {
    // A repeating WebGL 1 texture needs power-of-two sides; any other size samples black.
    if (!isPowerOfTwo(image.naturalWidth) || !isPowerOfTwo(image.naturalHeight)) {
      throw new Error('The preview image does not have power-of-two sides');
    }
    gl.bindTexture(gl.TEXTURE_2D, sourceTexture);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, image);
    imageUploaded = true;
  }

  function bindQuad(entry) {
    gl.bindBuffer(gl.ARRAY_BUFFER, quadBuffer);
    gl.enableVertexAttribArray(entry.position);
    gl.vertexAttribPointer(entry.position, 2, gl.FLOAT, false, 0, 0);
  }

  // `view`: yawDegrees, pitchDegrees, rollDegrees, color, baseExposureEv, renderProfileId, iso.
  // Draws nothing until an image has been uploaded.
  function draw(view) {
    if (!imageUploaded) return;
    const color = view.color;
    const profile = profileFactor(view.renderProfileId);
    const rad = Math.PI / 180;
    gl.viewport(0, 0, canvas.width, canvas.height);

    gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
    gl.useProgram(colorProgram.program);
    bindQuad(colorProgram);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, sourceTexture);
    const cu = colorProgram.uniforms;
    gl.uniform1i(cu.u_texture, 0);
    gl.uniform3f(cu.u_rotation, view.yawDegrees * rad, view.pitchDegrees * rad,
      view.rollDegrees * rad);
    gl.uniform4f(cu.u_tone_a, color.exposureEv, color.brightness, color.contrast, color.highlights);
    gl.uniform4f(cu.u_tone_b, color.shadows, color.saturation, color.vibrance, color.warmth);
    gl.uniform2f(cu.u_tone_c, color.tint, 0);
    gl.uniform1f(cu.u_base_exposure, view.baseExposureEv);
    gl.uniform1f(cu.u_profile_enabled, profile);
    gl.drawArrays(gl.TRIANGLES, 0, 6);

    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.useProgram(detailProgram.program);
    bindQuad(detailProgram);
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, targetTexture);
    const du = detailProgram.uniforms;
    gl.uniform1i(du.u_texture, 1);
    gl.uniform2f(du.u_resolution, canvas.width, canvas.height);
    gl.uniform3fv(du.u_detail, detailUniform(color, profile, view.iso));
    gl.drawArrays(gl.TRIANGLES, 0, 6);
  }


  return { resize, upload, forgetImage, draw, dispose };
}

// GLSL ES 1.00 texts of the preview's two passes. The colour pass turns the view on the sphere and
// grades the colour into the intermediate target; the detail pass denoises, adds clarity and
// sharpens from that target onto the canvas. referenceModel.js mirrors both in JavaScript.

export const quadVertexShader = `
attribute vec2 a_position;
varying vec2 v_uv;
void main() {
  v_uv = a_position * 0.5 + 0.5;
  gl_Position = vec4(a_position, 0.0, 1.0);
}
`;

const sharedFunctions = `
float srgb_decode(float v) {
  return v < 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4);
}
float srgb_encode(float v) {
  v = max(v, 0.0);
  return v < 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1.0 / 2.4) - 0.055;
}
float luma(vec3 v) {
  return dot(v, vec3(0.2126, 0.7152, 0.0722));
}
float curve(float a, float b, float v) {
  float t = clamp((v - a) / (b - a), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}
`;

export const colorPassShader = `
precision highp float;
varying vec2 v_uv;
uniform sampler2D u_texture;
uniform vec3 u_rotation;
uniform vec4 u_tone_a;
uniform vec4 u_tone_b;
uniform vec2 u_tone_c;
uniform float u_base_exposure;
uniform float u_profile_enabled;

const float PI = 3.141592653589793;
${sharedFunctions}
vec3 rotate_x(vec3 v, float r) {
  float c = cos(r);
  float s = sin(r);
  return vec3(v.x, v.y * c - v.z * s, v.y * s + v.z * c);
}
vec3 rotate_y(vec3 v, float r) {
  float c = cos(r);
  float s = sin(r);
  return vec3(v.x * c + v.z * s, v.y, -v.x * s + v.z * c);
}
vec3 rotate_z(vec3 v, float r) {
  float c = cos(r);
  float s = sin(r);
  return vec3(v.x * c - v.y * s, v.x * s + v.y * c, v.z);
}
vec3 srgb_to_linear(vec3 v) {
  return vec3(srgb_decode(v.r), srgb_decode(v.g), srgb_decode(v.b));
}
vec3 linear_to_srgb(vec3 v) {
  return vec3(srgb_encode(v.r), srgb_encode(v.g), srgb_encode(v.b));
}
float adj(float v) {
  return clamp(v / 100.0, -1.0, 1.0);
}
float filmic(float x) {
  float p = max(x, 0.0);
  return clamp(p * (2.51 * p + 0.03) / (p * (2.43 * p + 0.59) + 0.14), 0.0, 1.0);
}

vec3 apply_color(vec3 color) {
  float exposure = u_tone_a.x;
  float brightness = adj(u_tone_a.y);
  float contrast = adj(u_tone_a.z);
  float highlights = adj(u_tone_a.w);
  float shadows = adj(u_tone_b.x);
  float saturation = adj(u_tone_b.y + 4.0 * u_profile_enabled);
  float vibrance = adj(u_tone_b.z + 12.0 * u_profile_enabled);
  float warmth = adj(u_tone_b.w);
  float tint = adj(u_tone_c.x);

  vec3 gains = vec3(exp2(0.5 * warmth + 0.125 * tint), exp2(-0.25 * tint),
                    exp2(-0.5 * warmth + 0.125 * tint));
  vec3 c = max(color, 0.0) * gains * exp2(u_base_exposure + exposure);

  float source_luma = luma(c);
  if (u_profile_enabled > 0.5 && source_luma > 0.0000001) {
    c *= filmic(source_luma) / source_luma;
  }

  float lum = luma(c);
  if (lum > 0.0000001) {
    float bounded = clamp(lum, 0.0, 1.0);
    float tone_ev = shadows * (1.0 - curve(0.0, 0.55, bounded)) + highlights * curve(0.45, 1.0, bounded);
    float adjusted = lum * exp2(tone_ev);
    adjusted = pow(max(adjusted, 0.0), exp2(-0.75 * brightness));
    adjusted = 0.18 * pow(max(adjusted, 0.0000001) / 0.18, exp2(0.5 * contrast));
    c *= adjusted / lum;
  }

  float y = luma(c);
  float top = max(c.r, max(c.g, c.b));
  float bottom = min(c.r, min(c.g, c.b));
  float chroma = top > 0.0000001 ? clamp((top - bottom) / top, 0.0, 1.0) : 0.0;
  float sat_factor = max(1.0 + saturation, 0.0);
  float vib_factor = vibrance >= 0.0 ? 1.0 + vibrance * (1.0 - chroma) : 1.0 + vibrance;
  c = vec3(y) + (c - vec3(y)) * max(sat_factor * vib_factor, 0.0);

  c = max(c, 0.0);
  float peak = max(c.r, max(c.g, c.b));
  if (peak > 1.0) {
    c /= peak;
  }
  return c;
}

void main() {
  float lambda = 2.0 * PI * (0.5 - v_uv.x);
  float phi = PI * (v_uv.y - 0.5);
  vec3 d = vec3(cos(phi) * sin(lambda), sin(phi), cos(phi) * cos(lambda));
  d = rotate_y(d, -u_rotation.x);
  d = rotate_x(d, -u_rotation.y);
  d = rotate_z(d, -u_rotation.z);
  float s = fract(0.5 - atan(d.x, d.z) / (2.0 * PI));
  float t = asin(clamp(d.y, -1.0, 1.0)) / PI + 0.5;
  vec3 source = srgb_to_linear(texture2D(u_texture, vec2(s, t)).rgb);
  gl_FragColor = vec4(linear_to_srgb(apply_color(source)), 1.0);
}
`;

export const detailPassShader = `
precision highp float;
varying vec2 v_uv;
uniform sampler2D u_texture;
uniform vec2 u_resolution;
uniform vec3 u_detail;
${sharedFunctions}
vec3 to_linear(vec3 v) {
  return vec3(srgb_decode(v.r), srgb_decode(v.g), srgb_decode(v.b));
}
vec3 to_srgb(vec3 v) {
  return vec3(srgb_encode(v.r), srgb_encode(v.g), srgb_encode(v.b));
}
// The panorama wraps horizontally; above and below it the edge row repeats.
vec3 sample_linear(vec2 p) {
  return to_linear(texture2D(u_texture, vec2(fract(p.x), clamp(p.y, 0.0, 1.0))).rgb);
}
float log_luma(vec2 p) {
  return log(max(luma(sample_linear(p)), 0.00001));
}

void main() {
  vec2 px = 1.0 / u_resolution;

  // Noise reduction: 3 x 3 bilateral filter on luminance and colour differences.
  vec3 c = sample_linear(v_uv);
  float cy = luma(c);
  float nr = clamp(u_detail.z / 100.0, 0.0, 1.0);
  vec3 sum = vec3(0.0);
  float weights = 0.0;
  for (int j = -1; j <= 1; j++) {
    for (int i = -1; i <= 1; i++) {
      vec3 s = sample_linear(v_uv + vec2(float(i), float(j)) * px);
      float spatial = (i == 0 && j == 0) ? 1.0 : ((i == 0 || j == 0) ? 0.72 : 0.52);
      float sy = luma(s);
      float ldelta = abs(sy - cy);
      float cdelta = (abs((s.r - sy) - (c.r - cy)) + abs((s.b - sy) - (c.b - cy))) * 0.5;
      float w = spatial * exp(-ldelta / (0.012 + 0.055 * nr) - cdelta / (0.018 + 0.08 * nr));
      sum += w * s;
      weights += w;
    }
  }
  vec3 mean = sum / max(weights, 0.000001);
  vec3 filtered = c + (mean - c) * 0.62 * nr;

  // Clarity: local contrast in log luminance, gated off at strong edges.
  float radius = max(1.0, floor(u_resolution.x * 0.25 / 360.0 + 0.5));
  vec2 r = radius * px;
  float y0 = max(cy, 0.00001);
  float yl = max(luma(sample_linear(v_uv + vec2(-r.x, 0.0))), 0.00001);
  float yr = max(luma(sample_linear(v_uv + vec2(r.x, 0.0))), 0.00001);
  float ya = max(luma(sample_linear(v_uv + vec2(0.0, r.y))), 0.00001);
  float yb = max(luma(sample_linear(v_uv + vec2(0.0, -r.y))), 0.00001);
  float diagonals = log_luma(v_uv + vec2(-r.x, r.y)) + log_luma(v_uv + vec2(r.x, r.y))
                  + log_luma(v_uv + vec2(-r.x, -r.y)) + log_luma(v_uv + vec2(r.x, -r.y));
  float blurred = (4.0 * log(y0) + 2.0 * (log(yl) + log(yr) + log(ya) + log(yb)) + diagonals) / 16.0;
  float lo = min(y0, min(min(yl, yr), min(ya, yb)));
  float hi = max(y0, max(max(yl, yr), max(ya, yb)));
  float fy = max(luma(filtered), 0.00001);
  float gate = 1.0 - curve(0.10, 0.38, (hi - lo) / max(hi, 0.04));
  float protect = curve(0.015, 0.08, fy) * (1.0 - curve(0.72, 0.98, fy));
  float amount = clamp(u_detail.x / 100.0, -1.0, 1.0) * 0.72 * gate * protect;
  float new_luma = clamp(fy * exp((log(fy) - blurred) * amount), 0.0, 1.0);
  filtered *= new_luma / fy;

  // Contrast-adaptive sharpening on the cross of direct neighbours.
  vec3 n = sample_linear(v_uv + vec2(0.0, px.y));
  vec3 s = sample_linear(v_uv - vec2(0.0, px.y));
  vec3 w = sample_linear(v_uv - vec2(px.x, 0.0));
  vec3 e = sample_linear(v_uv + vec2(px.x, 0.0));
  vec3 mn = min(filtered, min(min(n, s), min(w, e)));
  vec3 mx = max(filtered, max(max(n, s), max(w, e)));
  float sharp = clamp(u_detail.y / 100.0, 0.0, 1.0);
  float peak = -1.0 / (8.0 - 3.0 * sharp);
  vec3 adapt = sqrt(clamp(min(mn, 1.0 - mx) / max(mx, 0.00001), 0.0, 1.0));
  vec3 weight = peak * adapt;
  // 1 + 4 * weight is at least 0.2 (weight >= -1/5); a higher floor would break the kernel's
  // normalisation and turn a small bright peak into a dip.
  vec3 sharpened = (weight * (n + s + w + e) + filtered) / max(vec3(0.2), 1.0 + 4.0 * weight);
  vec3 allowance = (mx - mn) * 0.08 * sharp;
  sharpened = clamp(sharpened, mn - allowance, mx + allowance);

  gl_FragColor = vec4(to_srgb(clamp(sharpened, 0.0, 1.0)), 1.0);
}
`;

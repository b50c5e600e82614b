// A plain JavaScript model of the preview's rotation and of its detail pass, used by the tests as
// their oracle. It follows the shader texts step by step in double precision. The colour pass has
// no model here: its expected values come from the worker's own colour stage, through the golden
// table stitch-core/testing/color_golden.json.

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const luma = (c) => 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
const curve = (a, b, v) => {
  const t = clamp((v - a) / (b - a), 0, 1);
  return t * t * (3 - 2 * t);
};

export const srgbDecode = (v) => (v < 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
export const srgbEncode = (v) => {
  const x = Math.max(v, 0);
  return x < 0.0031308 ? 12.92 * x : 1.055 * x ** (1 / 2.4) - 0.055;
};
const toByte = (v) => Math.round(clamp(v, 0, 1) * 255);

// Where the colour pass reads the source for drawing position (u, v), all angles in degrees.
export function sourcePosition(u, v, yawDegrees, pitchDegrees, rollDegrees) {
  const rad = Math.PI / 180;
  const lambda = 2 * Math.PI * (0.5 - u);
  const phi = Math.PI * (v - 0.5);
  let d = [Math.cos(phi) * Math.sin(lambda), Math.sin(phi), Math.cos(phi) * Math.cos(lambda)];
  const rotY = ([x, y, z], r) => [x * Math.cos(r) + z * Math.sin(r), y, -x * Math.sin(r) + z * Math.cos(r)];
  const rotX = ([x, y, z], r) => [x, y * Math.cos(r) - z * Math.sin(r), y * Math.sin(r) + z * Math.cos(r)];
  const rotZ = ([x, y, z], r) => [x * Math.cos(r) - y * Math.sin(r), x * Math.sin(r) + y * Math.cos(r), z];
  d = rotY(d, -yawDegrees * rad);
  d = rotX(d, -pitchDegrees * rad);
  d = rotZ(d, -rollDegrees * rad);
  const raw = 0.5 - Math.atan2(d[0], d[2]) / (2 * Math.PI);
  return { s: raw - Math.floor(raw), t: Math.asin(clamp(d[1], -1, 1)) / Math.PI + 0.5 };
}

// The detail pass over a whole image: `pixels` is 8-bit sRGB RGB, rows top first, width x height.
// `detail` is [clarity, sharpening, noise reduction] as the canvas sends them. Returns 8-bit sRGB.
export function detailPassImage(pixels, width, height, detail) {
  const at = (x, y) => {
    const xx = ((x % width) + width) % width;
    const yy = clamp(y, 0, height - 1);
    const i = (yy * width + xx) * 3;
    return [srgbDecode(pixels[i] / 255), srgbDecode(pixels[i + 1] / 255), srgbDecode(pixels[i + 2] / 255)];
  };
  const [clarity, sharpening, noise] = detail;
  const nr = clamp(noise / 100, 0, 1);
  const sharp = clamp(sharpening / 100, 0, 1);
  const radius = Math.max(1, Math.floor((width * 0.25) / 360 + 0.5));
  const out = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const c = at(x, y);
      const cy = luma(c);
      const sum = [0, 0, 0];
      let weights = 0;
      for (let j = -1; j <= 1; j += 1) {
        for (let i = -1; i <= 1; i += 1) {
          const s = at(x + i, y + j);
          const spatial = i === 0 && j === 0 ? 1 : i === 0 || j === 0 ? 0.72 : 0.52;
          const sy = luma(s);
          const ldelta = Math.abs(sy - cy);
          const cdelta = (Math.abs(s[0] - sy - (c[0] - cy)) + Math.abs(s[2] - sy - (c[2] - cy))) / 2;
          const w = spatial * Math.exp(-ldelta / (0.012 + 0.055 * nr) - cdelta / (0.018 + 0.08 * nr));
          for (let k = 0; k < 3; k += 1) sum[k] += w * s[k];
          weights += w;
        }
      }
      let filtered = c.map((v, k) => v + (sum[k] / Math.max(weights, 1e-6) - v) * 0.62 * nr);

      const ly = (dx, dy) => Math.max(luma(at(x + dx, y + dy)), 1e-5);
      const y0 = Math.max(cy, 1e-5);
      const direct = [ly(-radius, 0), ly(radius, 0), ly(0, -radius), ly(0, radius)];
      const diagonal = [ly(-radius, -radius), ly(radius, -radius), ly(-radius, radius), ly(radius, radius)];
      const blurred = (4 * Math.log(y0) + 2 * direct.reduce((a, v) => a + Math.log(v), 0)
        + diagonal.reduce((a, v) => a + Math.log(v), 0)) / 16;
      const lo = Math.min(y0, ...direct);
      const hi = Math.max(y0, ...direct);
      const fy = Math.max(luma(filtered), 1e-5);
      const gate = 1 - curve(0.1, 0.38, (hi - lo) / Math.max(hi, 0.04));
      const protect = curve(0.015, 0.08, fy) * (1 - curve(0.72, 0.98, fy));
      const amount = clamp(clarity / 100, -1, 1) * 0.72 * gate * protect;
      const newLuma = clamp(fy * Math.exp((Math.log(fy) - blurred) * amount), 0, 1);
      filtered = filtered.map((v) => (v * newLuma) / fy);

      const cross = [at(x, y - 1), at(x, y + 1), at(x - 1, y), at(x + 1, y)];
      const peak = -1 / (8 - 3 * sharp);
      for (let k = 0; k < 3; k += 1) {
        const values = cross.map((p) => p[k]);
        const mn = Math.min(filtered[k], ...values);
        const mx = Math.max(filtered[k], ...values);
        const adapt = Math.sqrt(clamp(Math.min(mn, 1 - mx) / Math.max(mx, 1e-5), 0, 1));
        const weight = peak * adapt;
        let sharpened = (weight * values.reduce((a, v) => a + v, 0) + filtered[k])
          / Math.max(0.2, 1 + 4 * weight);
        const allowance = (mx - mn) * 0.08 * sharp;
        sharpened = clamp(sharpened, mn - allowance, mx + allowance);
        out[(y * width + x) * 3 + k] = toByte(srgbEncode(clamp(sharpened, 0, 1)));
      }
    }
  }
  return out;
}

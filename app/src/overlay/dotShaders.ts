// GLSL of the overlay dot: one full-canvas triangle; the fragment shader morphs the idle pill
// into the living dot and lights it. Distances are in device pixels around the canvas centre.

export const VERTEX_SHADER = `#version 300 es
precision highp float;
void main() {
  vec2 corner = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
  gl_Position = vec4(corner, 0.0, 1.0);
}
`;

export const FRAGMENT_SHADER = `#version 300 es
precision highp float;

uniform vec2 u_res;
uniform float u_time;
uniform float u_radius;
uniform float u_idle_radius;
uniform float u_reactive_spill;
// 1 where nothing composites: the outline without ripple, opaque to past its rim, no light
// around it and no fade (the window is cut to that outline, see flatOutline.ts).
uniform float u_flat;
uniform float u_open;
uniform float u_pop_tension;
uniform float u_pop_burst;
uniform float u_liquid_bloom;
uniform float u_liquid_front;
uniform float u_energy;
uniform float u_speech;
uniform float u_attack;
uniform float u_impulse;
uniform float u_deform;
uniform float u_shape;
uniform float u_flow;
uniform float u_wave;

out vec4 outColor;

const vec3 LIME = vec3(0.792, 0.886, 0.361);
const vec3 MID = vec3(0.608, 0.863, 0.510);
const vec3 MINT = vec3(0.396, 0.835, 0.678);
const vec3 HOT = vec3(0.910, 0.970, 0.650);
const vec3 RIM = vec3(0.035, 0.052, 0.043);
const float PI = 3.14159265358979;

vec3 mod289(vec3 x) { return x - floor(x * (1.0 / 289.0)) * 289.0; }
vec4 mod289(vec4 x) { return x - floor(x * (1.0 / 289.0)) * 289.0; }
vec4 permute(vec4 x) { return mod289(((x * 34.0) + 1.0) * x); }
vec4 taylorInvSqrt(vec4 r) { return 1.79284291400159 - 0.85373472095314 * r; }

float snoise(vec3 v) {
  const vec2 C = vec2(1.0 / 6.0, 1.0 / 3.0);
  const vec4 D = vec4(0.0, 0.5, 1.0, 2.0);
  vec3 i = floor(v + dot(v, C.yyy));
  vec3 x0 = v - i + dot(i, C.xxx);
  vec3 g = step(x0.yzx, x0.xyz);
  vec3 l = 1.0 - g;
  vec3 i1 = min(g.xyz, l.zxy);
  vec3 i2 = max(g.xyz, l.zxy);
  vec3 x1 = x0 - i1 + C.xxx;
  vec3 x2 = x0 - i2 + C.yyy;
  vec3 x3 = x0 - D.yyy;
  i = mod289(i);
  vec4 p = permute(permute(permute(i.z + vec4(0.0, i1.z, i2.z, 1.0)) + i.y +
                           vec4(0.0, i1.y, i2.y, 1.0)) + i.x + vec4(0.0, i1.x, i2.x, 1.0));
  float n_ = 0.142857142857;
  vec3 ns = n_ * D.wyz - D.xzx;
  vec4 j = p - 49.0 * floor(p * ns.z * ns.z);
  vec4 x_ = floor(j * ns.z);
  vec4 y_ = floor(j - 7.0 * x_);
  vec4 x = x_ * ns.x + ns.yyyy;
  vec4 y = y_ * ns.x + ns.yyyy;
  vec4 h = 1.0 - abs(x) - abs(y);
  vec4 b0 = vec4(x.xy, y.xy);
  vec4 b1 = vec4(x.zw, y.zw);
  vec4 s0 = floor(b0) * 2.0 + 1.0;
  vec4 s1 = floor(b1) * 2.0 + 1.0;
  vec4 sh = -step(h, vec4(0.0));
  vec4 a0 = b0.xzyw + s0.xzyw * sh.xxyy;
  vec4 a1 = b1.xzyw + s1.xzyw * sh.zzww;
  vec3 p0 = vec3(a0.xy, h.x);
  vec3 p1 = vec3(a0.zw, h.y);
  vec3 p2 = vec3(a1.xy, h.z);
  vec3 p3 = vec3(a1.zw, h.w);
  vec4 norm = taylorInvSqrt(vec4(dot(p0, p0), dot(p1, p1), dot(p2, p2), dot(p3, p3)));
  p0 *= norm.x;
  p1 *= norm.y;
  p2 *= norm.z;
  p3 *= norm.w;
  vec4 m = max(0.6 - vec4(dot(x0, x0), dot(x1, x1), dot(x2, x2), dot(x3, x3)), 0.0);
  m = m * m;
  return 42.0 * dot(m * m, vec4(dot(p0, x0), dot(p1, x1), dot(p2, x2), dot(p3, x3)));
}

float noiseSum(vec3 p) {
  float sum = 0.0;
  float amplitude = 0.5;
  for (int i = 0; i < 3; i++) {
    sum += amplitude * snoise(p);
    p = p * 2.11 + vec3(5.2, 9.4, 1.7);
    amplitude *= 0.5;
  }
  return sum;
}

void main() {
  vec2 d = gl_FragCoord.xy - 0.5 * u_res;
  float r = length(d);
  float R = max(u_radius, 0.001);
  vec2 dir = r > 0.0 ? d / r : vec2(1.0, 0.0);
  float a = atan(d.y, d.x);

  // Outline of the round dot.
  float harmonic = 0.56 * sin(3.0 * a + u_shape) + 0.29 * sin(5.0 * a - 1.37 * u_shape) +
                   0.15 * sin(2.0 * a + 0.61 * u_shape);
  float kick = pow(max(0.0, sin(4.0 * a - u_wave)), 5.0) * u_impulse;
  float popAxis = -cos(2.0 * a);
  float liquidShape = 0.035 * sin(2.0 * a + 1.35 * u_flow) + 0.022 * sin(3.0 * a - 0.91 * u_flow + 0.8);
  float rawOutline = R * (1.0 + u_deform * harmonic + 0.0745 * kick + 0.018 * u_pop_burst * popAxis +
                          u_liquid_bloom * liquidShape);
  float spill = max(u_reactive_spill, 0.001);
  float outlineR = mix(R + spill * tanh((rawOutline - R) / spill), R, u_flat);

  // The pill around the same centre.
  float ir = u_idle_radius;
  float halfLength = ir * 3.0 * (1.0 - 0.06 * u_pop_tension);
  float sx = d.x / (1.8 * ir);
  float swell = exp(-sx * sx);
  float pillR = ir * 0.6 * (1.0 + 0.10 * u_pop_tension) * (1.0 + 0.22 * u_liquid_bloom * swell);
  float segmentDist = length(vec2(d.x - clamp(d.x, -halfLength, halfLength), d.y));
  float pillDist = segmentDist - pillR;

  // Morph and edges.
  float base = mix(pillDist, r - R, u_open);
  float sd = base - (outlineR - R) * u_open;
  float aa = max(length(vec2(dFdx(sd), dFdy(sd))), 0.8);
  float body = 1.0 - smoothstep(-aa, aa, sd);
  float rimWidth = max(1.5, 0.075 * R);
  float rim = (1.0 - smoothstep(-aa, rimWidth, sd)) * (1.0 - body);

  // Depth.
  float n = clamp(r / outlineR, 0.0, 1.0);
  float mu = sqrt(1.0 - n * n);
  float pn = clamp(segmentDist / pillR, 0.0, 1.0);
  float pillMu = sqrt(1.0 - pn * pn);
  vec3 normal = normalize(vec3(d / R, max(mu, 0.035)));
  float detail = smoothstep(6.0, 12.0, R);

  // Flow noise.
  vec3 p = normal * 1.55;
  vec3 warp = vec3(noiseSum(p + vec3(0.0, 0.0, u_flow)),
                   noiseSum(p + vec3(4.7, 1.9, 0.87 * u_flow)),
                   noiseSum(p + vec3(2.1, 6.3, 1.11 * u_flow)));
  float flowNoise = noiseSum(p + 0.42 * warp + vec3(0.0, 0.0, u_flow));

  // Colour.
  float dotPos = clamp(0.50 + 0.31 * dir.x - 0.24 * dir.y + 0.13 * flowNoise * detail, 0.0, 1.0);
  float pillPos = clamp(0.50 + 0.44 * d.x / (halfLength + pillR) - 0.06 * d.y / pillR, 0.0, 1.0);
  float position = mix(pillPos, dotPos, u_open);
  vec3 brand = mix(LIME, MID, smoothstep(0.0, 0.52, position));
  brand = mix(brand, MINT, smoothstep(0.48, 1.0, position));

  // Material.
  float depth = 0.74 + 0.26 * mix(pillMu, mu, u_open);
  float wave = pow(0.5 + 0.5 * sin(7.4 * n - u_wave + 2.2 * flowNoise), 3.2) * u_speech;
  float cells = 0.5 + 0.5 * flowNoise;
  float material = depth + detail * (cells - 0.5) * (0.13 + 0.22 * u_energy) +
                   wave * (0.22 + 0.32 * u_impulse);
  vec3 bodyColor = brand * material +
                   mix(LIME, HOT, 0.58) * wave * (0.13 + 0.20 * u_speech + 0.18 * u_impulse);

  // Pop ring, liquid ribbon, core glow.
  float ringPlace = mix(0.08, 0.98, smoothstep(0.06, 1.0, u_open));
  float rq = (n - ringPlace) / 0.26;
  float ring = exp(-rq * rq) * u_pop_burst;
  bodyColor += mix(LIME, HOT, 0.54) * ring * (0.12 + 0.05 * cells);
  float ribbonPlace = mix(0.04, 1.04, smoothstep(0.04, 1.0, u_open));
  float bq = (n - ribbonPlace) / 0.34;
  float ribbon = exp(-bq * bq) * u_liquid_front * (0.72 + 0.28 * cells);
  vec3 ribbonColor = mix(mix(MID, MINT, clamp(0.55 + 0.18 * flowNoise, 0.0, 1.0)), HOT, 0.1);
  bodyColor += ribbonColor * ribbon * 0.14;
  bodyColor += HOT * exp(-3.2 * n * n) * (0.16 * u_attack + 0.10 * u_impulse);

  // Light outside the body.
  float outside = max(sd, 0.0);
  float gateBase = clamp(0.56 + 0.44 * noiseSum(vec3(2.2 * dir, 1.55 * u_flow)), 0.0, 1.0);
  float gate = gateBase * gateBase *
               (0.62 + 0.38 * pow(max(0.0, sin(3.0 * a - 0.72 * u_wave)), 3.0));
  float reach = max(1.8, R * (0.05 + 0.18 * u_speech + 0.10 * u_impulse));
  float plume = exp(-outside / reach) * gate * (0.07 * u_energy + 0.34 * u_speech + 0.42 * u_impulse) *
                (1.0 - body);
  float halo = exp(-outside / max(2.0, 0.11 * R)) * u_speech * 0.24 * (1.0 - body);
  plume *= 1.0 - u_flat;
  halo *= 1.0 - u_flat;

  // Coverage.
  float bodyAlpha = 0.985 * body;
  float rimAlpha = 0.92 * rim;
  float lightAlpha = min(0.48, 0.58 * plume + 0.30 * halo);
  float alpha = 1.0 - (1.0 - bodyAlpha) * (1.0 - rimAlpha) * (1.0 - lightAlpha);
  vec3 color = mix(RIM, bodyColor, body / max(0.001, body + rim));
  color = mix(color, MINT, min(0.36, 0.52 * plume + 0.30 * halo));

  // Fade toward the canvas edges.
  vec2 fc = gl_FragCoord.xy;
  float edge = min(min(fc.x, u_res.x - fc.x), min(fc.y, u_res.y - fc.y));
  float fade = mix(smoothstep(0.0, 5.0, edge), 1.0, u_flat);
  alpha *= fade;
  color *= fade;
  // Flat: opaque a device pixel and a half past the rim, so each pixel of the cut window is.
  float flatReach = rimWidth + 1.5 * u_idle_radius / 5.0;
  alpha = mix(alpha, sd < flatReach ? 1.0 : 0.0, u_flat);

  // Premultiplied, so the transparent window shows no grey fringe.
  outColor = vec4(clamp(color, 0.0, 1.0) * alpha, alpha);
}
`;

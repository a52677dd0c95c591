// Vector drawings of the page's illustrations: the mascot bear, the planet, the 3-D initial letter
// and the small pieces of the profile cards. Colours follow the page's navy-and-teal palette.

const svg = (w, h, body, defs = "") =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}"><defs>${defs}</defs>${body}</svg>`;

const zPath = "M0 0h560v120L200 440h360v120H0V440L360 120H0z";

const bearDefs = `
<radialGradient id="fur" cx="50%" cy="38%" r="65%"><stop offset="0" stop-color="#b07a52"/><stop offset=".7" stop-color="#7c4f33"/><stop offset="1" stop-color="#583522"/></radialGradient>
<radialGradient id="snout" cx="50%" cy="35%" r="70%"><stop offset="0" stop-color="#f1d2b0"/><stop offset="1" stop-color="#cfa27c"/></radialGradient>
<linearGradient id="hoodie" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#1a5266"/><stop offset=".55" stop-color="#0f3446"/><stop offset="1" stop-color="#0a2331"/></linearGradient>
<linearGradient id="hoodEdge" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#8ff3ef"/><stop offset="1" stop-color="#28cee1"/></linearGradient>
<linearGradient id="band" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#14394a"/><stop offset=".5" stop-color="#2b6c80"/><stop offset="1" stop-color="#14394a"/></linearGradient>
<radialGradient id="cup" cx="40%" cy="35%" r="70%"><stop offset="0" stop-color="#8ff3ef"/><stop offset=".45" stop-color="#28cee1"/><stop offset="1" stop-color="#0b5f70"/></radialGradient>`;

// The bear in a hoodie with a headset, drawn in a 900 by 1125 box.
const bear = (withPhone = false) => `
<g>
  <path d="M120 1125c10-260 120-430 330-450 210 20 320 190 330 450z" fill="url(#hoodie)"/>
  <path d="M300 720c40 60 260 60 300 0" fill="none" stroke="url(#hoodEdge)" stroke-width="14" stroke-linecap="round" opacity=".8"/>
  <path d="M395 760v150M505 760v150" stroke="#bff8f8" stroke-width="9" stroke-linecap="round"/>
  <circle cx="395" cy="918" r="13" fill="#8ff3ef"/><circle cx="505" cy="918" r="13" fill="#8ff3ef"/>
  <rect x="370" y="960" width="160" height="120" rx="30" fill="#0b2634" stroke="#66e4ee" stroke-opacity=".55" stroke-width="6"/>
  <g transform="translate(412 986) scale(.136)"><path d="${zPath}" fill="#8ff3ef"/></g>
  <ellipse cx="450" cy="455" rx="330" ry="300" fill="#123a4c"/>
  <circle cx="265" cy="205" r="92" fill="url(#fur)"/><circle cx="265" cy="205" r="52" fill="#d9a982"/>
  <circle cx="635" cy="205" r="92" fill="url(#fur)"/><circle cx="635" cy="205" r="52" fill="#d9a982"/>
  <ellipse cx="450" cy="430" rx="255" ry="240" fill="url(#fur)"/>
  <ellipse cx="450" cy="540" rx="128" ry="96" fill="url(#snout)"/>
  <ellipse cx="450" cy="495" rx="44" ry="31" fill="#2a1a12"/>
  <ellipse cx="438" cy="486" rx="13" ry="7" fill="#fff" opacity=".45"/>
  <path d="M450 526v34M406 572c22 22 66 22 88 0" fill="none" stroke="#2a1a12" stroke-width="11" stroke-linecap="round"/>
  <circle cx="360" cy="405" r="29" fill="#17110d"/><circle cx="540" cy="405" r="29" fill="#17110d"/>
  <circle cx="369" cy="395" r="10" fill="#fff"/><circle cx="549" cy="395" r="10" fill="#fff"/>
  <ellipse cx="300" cy="505" rx="36" ry="20" fill="#e58b7a" opacity=".35"/><ellipse cx="600" cy="505" rx="36" ry="20" fill="#e58b7a" opacity=".35"/>
  <path d="M200 360c20-230 480-230 500 0" fill="none" stroke="url(#band)" stroke-width="34" stroke-linecap="round"/>
  <rect x="150" y="330" width="92" height="170" rx="42" fill="url(#cup)"/>
  <rect x="658" y="330" width="92" height="170" rx="42" fill="url(#cup)"/>
  <path d="M700 470c10 90-40 140-120 150" fill="none" stroke="#28cee1" stroke-width="12" stroke-linecap="round"/>
  <circle cx="575" cy="622" r="17" fill="#8ff3ef"/>
  ${
    withPhone
      ? `<g transform="translate(560 760) rotate(-12)">
    <rect x="0" y="0" width="190" height="320" rx="30" fill="#061620" stroke="#66e4ee" stroke-width="8"/>
    <rect x="22" y="40" width="146" height="146" rx="14" fill="#e9ffff"/>
    <g fill="#061922">
      <rect x="34" y="52" width="40" height="40" rx="6"/><rect x="116" y="52" width="40" height="40" rx="6"/><rect x="34" y="134" width="40" height="40" rx="6"/>
      <rect x="86" y="60" width="14" height="14"/><rect x="90" y="100" width="18" height="18"/><rect x="120" y="112" width="14" height="14"/><rect x="140" y="146" width="16" height="16"/><rect x="100" y="150" width="14" height="14"/>
    </g>
    <rect x="40" y="220" width="110" height="30" rx="15" fill="#28cee1"/>
    <ellipse cx="-10" cy="180" rx="52" ry="60" fill="url(#fur)"/>
  </g>`
      : ""
  }
</g>`;

const planetDefs = `
<radialGradient id="sea" cx="50%" cy="6%" r="80%"><stop offset="0" stop-color="#2d93a8"/><stop offset=".35" stop-color="#155a72"/><stop offset="1" stop-color="#071c29"/></radialGradient>
<radialGradient id="halo" cx="50%" cy="100%" r="60%"><stop offset=".78" stop-color="#66e4ee" stop-opacity="0"/><stop offset=".86" stop-color="#66e4ee" stop-opacity=".45"/><stop offset="1" stop-color="#66e4ee" stop-opacity="0"/></radialGradient>
<clipPath id="globe"><circle cx="700" cy="1240" r="1080"/></clipPath>
<filter id="soft" x="-20%" y="-20%" width="140%" height="140%"><feGaussianBlur stdDeviation="14"/></filter>`;

const planet = () => `
<ellipse cx="700" cy="1240" rx="1180" ry="1180" fill="url(#halo)"/>
<circle cx="700" cy="1240" r="1092" fill="none" stroke="#66e4ee" stroke-width="26" opacity=".35" filter="url(#soft)"/>
<circle cx="700" cy="1240" r="1080" fill="url(#sea)"/>
<g clip-path="url(#globe)">
  <g fill="#3cc4c9" opacity=".33">
    <path d="M180 360c90-60 210-40 260 20s160 40 190 110-60 120-170 110-170 60-260 30-120-210-20-270z"/>
    <path d="M820 250c120-40 250 10 300 70s130 60 120 130-140 80-230 60-170-60-220-120 10-120 30-140z"/>
    <path d="M560 560c60-20 140 0 170 40s-10 90-80 90-140-30-140-70 20-50 50-60z"/>
    <path d="M1180 520c50-20 110 0 120 40s-40 70-90 60-70-80-30-100z"/>
  </g>
  <g fill="none" stroke="#9ff6f8" stroke-opacity=".16" stroke-width="3">
    <ellipse cx="700" cy="1240" rx="1080" ry="900"/><ellipse cx="700" cy="1240" rx="1080" ry="720"/>
    <ellipse cx="700" cy="1240" rx="1080" ry="520"/><ellipse cx="700" cy="1240" rx="860" ry="1080"/>
    <ellipse cx="700" cy="1240" rx="560" ry="1080"/><ellipse cx="700" cy="1240" rx="240" ry="1080"/>
  </g>
  <g fill="#c9fcff">
    <circle cx="420" cy="420" r="7"/><circle cx="760" cy="330" r="8"/><circle cx="1010" cy="410" r="6"/>
    <circle cx="640" cy="600" r="6"/><circle cx="290" cy="540" r="5"/><circle cx="1210" cy="560" r="5"/>
  </g>
  <path d="M420 420Q590 250 760 330T1010 410" fill="none" stroke="#8ff3ef" stroke-width="4" stroke-dasharray="10 12" opacity=".7"/>
  <rect x="0" y="0" width="1400" height="700" fill="url(#sea)" opacity=".12"/>
</g>`;

const letterDefs = `
<linearGradient id="face" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#f4ffff"/><stop offset=".45" stop-color="#9ff3f6"/><stop offset="1" stop-color="#32c7da"/></linearGradient>
<linearGradient id="side" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#17697c"/><stop offset="1" stop-color="#06283a"/></linearGradient>
<filter id="glow" x="-30%" y="-30%" width="160%" height="160%"><feGaussianBlur stdDeviation="22"/></filter>`;

const letter3d = (depth = 26) => {
  let layers = "";
  for (let i = depth; i > 0; i--) layers += `<path d="${zPath}" transform="translate(${i * 2.2} ${i * 2.8})" fill="url(#side)"/>`;
  return `<g>
    <path d="${zPath}" transform="translate(40 60)" fill="#28cee1" opacity=".45" filter="url(#glow)"/>
    ${layers}
    <path d="${zPath}" fill="url(#face)"/>
    <path d="${zPath}" fill="none" stroke="#ffffff" stroke-opacity=".7" stroke-width="6"/>
    <path d="M30 30h500" stroke="#ffffff" stroke-width="10" stroke-linecap="round" opacity=".5"/>
  </g>`;
};

// Raster sizes are those the pictures are shown at in the largest window the page asks for
// (1280 by 720), with a little room: the web view decodes every picture at its full size.
export const drawings = [
  {
    file: "mascot.png",
    width: 440,
    height: 550,
    svg: () => svg(900, 1125, bear(false), bearDefs),
  },
  {
    file: "planet.png",
    width: 900,
    height: 450,
    svg: () => svg(1400, 700, planet(), planetDefs),
  },
  {
    file: "zilvo-letter.png",
    width: 560,
    height: 479,
    svg: () => svg(1000, 855, `<g transform="translate(170 110) skewX(-8)">${letter3d()}</g>`, letterDefs),
  },
  {
    file: "access-bear.webp",
    width: 1280,
    height: 720,
    quality: 0.82,
    svg: () =>
      svg(
        1600,
        900,
        `<rect width="1600" height="900" fill="url(#night)"/>
        <g fill="#bff8f8">${Array.from({ length: 70 }, (_, i) => {
          const x = (i * 331) % 1600;
          const y = (i * 197) % 620;
          return `<circle cx="${x}" cy="${y}" r="${1 + (i % 3)}" opacity="${0.2 + (i % 5) * 0.12}"/>`;
        }).join("")}</g>
        <circle cx="420" cy="470" r="330" fill="#1ea8bb" opacity=".18" filter="url(#bigglow)"/>
        <g transform="translate(-100 520) scale(.7)">${planet()}</g>
        <g transform="translate(95 200) scale(.62)">${bear(true)}</g>
        <rect width="1600" height="900" fill="url(#fade)"/>`,
        `${bearDefs}${planetDefs}
        <linearGradient id="night" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#0b2a36"/><stop offset=".55" stop-color="#061b26"/><stop offset="1" stop-color="#04131b"/></linearGradient>
        <linearGradient id="fade" x1="0" y1="0" x2="1" y2="0"><stop offset=".42" stop-color="#04131b" stop-opacity="0"/><stop offset=".75" stop-color="#04131b" stop-opacity=".85"/><stop offset="1" stop-color="#04131b"/></linearGradient>
        <filter id="bigglow" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="60"/></filter>`,
      ),
  },
  {
    file: "bear_avatar.webp",
    width: 565,
    height: 550,
    svg: () =>
      svg(
        565,
        550,
        `<circle cx="282" cy="275" r="262" fill="url(#disc)"/><circle cx="282" cy="275" r="258" fill="none" stroke="#8ff3ef" stroke-opacity=".5" stroke-width="6"/>
        <g clip-path="url(#disc-clip)"><g transform="translate(-6 40) scale(.64)">${bear(false)}</g></g>`,
        `${bearDefs}<radialGradient id="disc" cx="50%" cy="30%" r="70%"><stop offset="0" stop-color="#1f6a7e"/><stop offset="1" stop-color="#0a2533"/></radialGradient>
        <clipPath id="disc-clip"><circle cx="282" cy="275" r="256"/></clipPath>`,
      ),
  },
  {
    file: "earth_horizon.webp",
    width: 1540,
    height: 134,
    svg: () =>
      svg(
        1540,
        134,
        `<ellipse cx="770" cy="1400" rx="1500" ry="1320" fill="url(#deep)"/>
        <ellipse cx="770" cy="1400" rx="1500" ry="1320" fill="none" stroke="#66e4ee" stroke-width="10" opacity=".55" filter="url(#edge)"/>
        <ellipse cx="770" cy="1400" rx="1500" ry="1320" fill="none" stroke="#b8fbfc" stroke-width="2.5"/>`,
        `<radialGradient id="deep" cx="50%" cy="0%" r="60%"><stop offset="0" stop-color="#1b6a80"/><stop offset="1" stop-color="#061721"/></radialGradient>
        <filter id="edge" x="-10%" y="-10%" width="120%" height="120%"><feGaussianBlur stdDeviation="8"/></filter>`,
      ),
  },
  {
    file: "hoodie_detail.webp",
    width: 577,
    height: 525,
    svg: () =>
      svg(
        577,
        525,
        `<path d="M40 525c6-200 80-330 248-350 168 20 242 150 248 350z" fill="url(#hoodie)"/>
        <path d="M150 200c50 90 226 90 276 0" fill="none" stroke="url(#hoodEdge)" stroke-width="12" stroke-linecap="round"/>
        <path d="M245 250v140M332 250v140" stroke="#bff8f8" stroke-width="8" stroke-linecap="round"/>
        <circle cx="245" cy="398" r="11" fill="#8ff3ef"/><circle cx="332" cy="398" r="11" fill="#8ff3ef"/>
        <rect x="213" y="420" width="150" height="105" rx="28" fill="#0b2634" stroke="#66e4ee" stroke-opacity=".6" stroke-width="5"/>
        <g transform="translate(252 440) scale(.13)"><path d="${zPath}" fill="#8ff3ef"/></g>`,
        bearDefs,
      ),
  },
  {
    file: "laptop.webp",
    width: 430,
    height: 260,
    svg: () =>
      svg(
        430,
        260,
        `<rect x="70" y="18" width="290" height="188" rx="16" fill="#0b2230" stroke="#66e4ee" stroke-opacity=".8" stroke-width="6"/>
        <rect x="88" y="36" width="254" height="152" rx="8" fill="url(#screen)"/>
        <path d="M215 66l44 16v32c0 30-20 50-44 60-24-10-44-30-44-60V82z" fill="#0b2230" stroke="#8ff3ef" stroke-width="6"/>
        <path d="M196 116l14 14 26-28" fill="none" stroke="#4af8b3" stroke-width="7" stroke-linecap="round" stroke-linejoin="round"/>
        <path d="M20 214h390l-26 30H46z" fill="url(#base)"/><rect x="180" y="214" width="70" height="8" rx="4" fill="#0b2230"/>`,
        `<linearGradient id="screen" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#1a5a70"/><stop offset="1" stop-color="#0b2a3a"/></linearGradient>
        <linearGradient id="base" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#9fdfe8"/><stop offset="1" stop-color="#3a8796"/></linearGradient>`,
      ),
  },
  {
    file: "pro_crown.webp",
    width: 480,
    height: 325,
    svg: () =>
      svg(
        480,
        325,
        `<path d="M70 270l-30-190 110 80 90-130 90 130 110-80-30 190z" fill="url(#gold)" stroke="#fff2c2" stroke-width="6" stroke-linejoin="round"/>
        <rect x="66" y="262" width="348" height="40" rx="14" fill="url(#gold2)"/>
        <circle cx="240" cy="208" r="26" fill="#28cee1" stroke="#d8fcff" stroke-width="5"/>
        <circle cx="140" cy="222" r="16" fill="#66e4ee"/><circle cx="340" cy="222" r="16" fill="#66e4ee"/>
        <circle cx="40" cy="80" r="16" fill="#ffe08a"/><circle cx="240" cy="30" r="18" fill="#ffe08a"/><circle cx="440" cy="80" r="16" fill="#ffe08a"/>`,
        `<linearGradient id="gold" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#ffe89b"/><stop offset="1" stop-color="#d9a521"/></linearGradient>
        <linearGradient id="gold2" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#c8911a"/><stop offset=".5" stop-color="#ffd86a"/><stop offset="1" stop-color="#c8911a"/></linearGradient>`,
      ),
  },
  {
    file: "zilvo_logo_3d.webp",
    width: 560,
    height: 570,
    svg: () =>
      svg(
        560,
        570,
        `${Array.from({ length: 16 }, (_, i) => `<rect x="${60 + i * 1.6}" y="${50 + i * 2.2}" width="420" height="420" rx="100" fill="url(#side)"/>`).join("")}
        <rect x="60" y="50" width="420" height="420" rx="100" fill="url(#tile)"/>
        <rect x="66" y="56" width="408" height="408" rx="94" fill="none" stroke="#9ff6f8" stroke-opacity=".5" stroke-width="5"/>
        <g transform="translate(145 130) scale(.45)">${letter3d(10)}</g>`,
        `${letterDefs}<linearGradient id="tile" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#1d6d7d"/><stop offset="1" stop-color="#0a2a38"/></linearGradient>`,
      ),
  },
];

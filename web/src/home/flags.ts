// 4:3 flags of the flag icon set; the build inlines the small ones as data URLs.
const files = import.meta.glob<string>(
  "../../node_modules/flag-icons/flags/4x3/{ae,am,ar,at,au,be,bg,br,ca,ch,cl,cz,de,dk,ee,eg,es,fi,fr,gb,ge,gr,hk,hr,hu,id,ie,il,in,is,it,jp,ke,kr,kz,lt,lu,lv,ma,mx,ng,nl,no,nz,pl,pt,ro,rs,ru,se,sg,si,sk,th,tr,tw,un,us,vn,za}.svg",
  { eager: true, import: "default", query: "?url" },
);

export const flagImages: Readonly<Record<string, string>> = Object.fromEntries(
  Object.entries(files).map(([path, url]) => [path.slice(path.lastIndexOf("/") + 1, -4), url]),
);
